/*
 * Builds HTTP/1.1 responses, where 11 is Beast's version number. JSON and text go through
 * bytes_response, which sets the content type and lets prepare_payload fill the length headers.
 */
#include "common/http.hpp"

namespace tavrinel {

HttpResponse empty_response(http::status status) {
    HttpResponse res{status, 11};
    // With no body, the length is set to zero explicitly.
    res.content_length(0);
    return res;
}

HttpResponse bytes_response(http::status status, std::string_view content_type, std::string body) {
    HttpResponse res{status, 11};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

HttpResponse json_response(http::status status, const Json& body) {
    return bytes_response(status, "application/json", compact(body));
}

HttpResponse text_response(http::status status, std::string body) {
    return bytes_response(status, "text/plain; charset=utf-8", std::move(body));
}

}  // namespace tavrinel
