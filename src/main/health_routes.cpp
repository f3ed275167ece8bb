/*
 * Answers GET /health with a fixed JSON status and reads nothing from the request. The answer that
 * add_health_route registers also carries TAVRINEL_VERSION, while the one add_mcp_health_route
 * registers leaves it out.
 */
#include "main/health_routes.hpp"

#include "main/routes.hpp"

namespace tavrinel {

boost::asio::awaitable<HttpResponse> handle_health(RequestContext&) {
    co_return json_response(http::status::ok,
                            Json{{"service", "Tavrinel"}, {"status", "online"}, {"version", TAVRINEL_VERSION}});
}

boost::asio::awaitable<HttpResponse> handle_mcp_health(RequestContext&) {
    co_return json_response(http::status::ok, Json{{"service", "Tavrinel"}, {"status", "online"}});
}

void add_health_route(Router& router) { router.add(http::verb::get, "/health", handle_health); }

void add_mcp_health_route(Router& router) { router.add(http::verb::get, "/health", handle_mcp_health); }

}  // namespace tavrinel
