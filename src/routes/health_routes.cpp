// GET /health on both listeners: what answers before anything else is ready.
#include "routes/routes.hpp"

namespace tavrinel {

namespace {

// {"service": "Tavrinel", "status": "online", "version": "0.2.1"}
boost::asio::awaitable<HttpResponse> handle_health(const std::shared_ptr<AppState>&, RequestContext&) {
    co_return json_response(http::status::ok,
                            Json{{"service", "Tavrinel"}, {"status", "online"}, {"version", TAVRINEL_VERSION}});
}

// {"service": "Tavrinel", "status": "online"}
boost::asio::awaitable<HttpResponse> handle_mcp_health(const std::shared_ptr<AppState>&, RequestContext&) {
    co_return json_response(http::status::ok, Json{{"service", "Tavrinel"}, {"status", "online"}});
}

}  // namespace

void add_health_route(RouteTable& routes) { routes.add(http::verb::get, "/health", handle_health); }

void add_mcp_health_route(RouteTable& routes) { routes.add(http::verb::get, "/health", handle_mcp_health); }

}  // namespace tavrinel
