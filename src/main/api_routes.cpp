// The UI listener's JSON API and byte routes.
#include "main/api_handlers.hpp"
#include "main/routes.hpp"

namespace tavrinel {

// One path can carry several verbs: /api/sources/{id} is removed with DELETE while its /evidence
// and /media children are read with GET, and the two byte routes sit beside the JSON ones. Upload
// and search are the only POST routes.
void add_api_routes(Router& router) {
    router.add(http::verb::get, "/api/summary", handle_summary);
    router.add(http::verb::get, "/api/sources", handle_sources);
    router.add(http::verb::get, "/api/jobs", handle_jobs);
    router.add(http::verb::post, "/api/upload", handle_upload);
    router.add(http::verb::post, "/api/search", handle_search);
    router.add(http::verb::get, "/api/connection", handle_connection);
    router.add(http::verb::delete_, "/api/sources/{id}", handle_delete_source);
    router.add(http::verb::get, "/api/sources/{id}/evidence", handle_source_evidence);
    router.add(http::verb::get, "/api/sources/{id}/media", handle_source_media);
    router.add(http::verb::get, "/api/evidence/{id}", handle_evidence);
    router.add(http::verb::get, "/api/evidence/{id}/artifact", handle_evidence_artifact);
}

}  // namespace tavrinel
