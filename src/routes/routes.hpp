// The routers of the two listeners and the route tables they hold, each table
// registered by the route file of its area: a route file holds its area's
// handlers and the `add_*_routes` that registers them.
#pragma once

#include <cstdint>
#include <memory>

#include "http/router.hpp"
#include "routes/route_table.hpp"

namespace tavrinel {

// 4 GiB plus 1 MiB: one upload of up to 4 GiB with room for the multipart framing.
inline constexpr std::uint64_t kUiBodyLimit = 4'296'015'872;
// The JSON-RPC requests of POST /mcp are read into memory whole.
inline constexpr std::uint64_t kMcpBodyLimit = 2'097'152;

// The UI listener's router: its guard, then the tables below in this order.
std::shared_ptr<const Router> build_ui_router(std::shared_ptr<AppState> state);
// The MCP listener's router.
std::shared_ptr<const Router> build_mcp_router(std::shared_ptr<AppState> state);

// UI router, in the order of registration.
void add_page_routes(RouteTable& routes);         // "/", "/style.css", "/app.js", "/brand.png", "/connections.js"
void add_health_route(RouteTable& routes);        // GET "/health" (UI)
void add_integration_routes(RouteTable& routes);  // account, OAuth callback, cloud, runtime
void add_api_routes(RouteTable& routes);          // "/api/..." JSON API
void add_media_routes(RouteTable& routes);        // "/api/evidence/{id}/artifact", "/api/sources/{id}/media"

// MCP router.
void add_mcp_health_route(RouteTable& routes);    // GET "/health" (MCP)
void add_mcp_routes(RouteTable& routes);          // POST "/mcp"

}  // namespace tavrinel
