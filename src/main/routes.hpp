// The route tables of the two listeners, each registered by its own module.
#pragma once

#include "main/router.hpp"

namespace tavrinel {

// UI router, in the order of registration.
void add_page_routes(Router& router);         // "/", "/style.css", "/app.js", "/brand.png", "/connections.js"
void add_health_route(Router& router);        // GET "/health" (UI)
void add_integration_routes(Router& router);  // account, OAuth callback, cloud, runtime
void add_api_routes(Router& router);          // "/api/..." JSON API and media

// MCP router.
void add_mcp_health_route(Router& router);    // GET "/health" (MCP)
void add_mcp_routes(Router& router);          // POST "/mcp"

}  // namespace tavrinel
