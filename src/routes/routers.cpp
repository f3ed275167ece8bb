/*
 * Builds the routers of the two listeners: each gets its body limit and a guard keyed by the token
 * and UI port, then its route tables, which all share one AppState.
 */
#include "app/app_state.hpp"
#include "http/guards.hpp"
#include "routes/routes.hpp"

namespace tavrinel {

namespace {

GuardKeys guard_keys(const AppState& state) { return GuardKeys{state.token, state.ui_port}; }

}  // namespace

std::shared_ptr<const Router> build_ui_router(std::shared_ptr<AppState> state) {
    auto router = std::make_shared<Router>(kUiBodyLimit, ui_guard(guard_keys(*state)));
    // Every handler added through routes keeps its own reference to the state.
    RouteTable routes(*router, std::move(state));
    add_page_routes(routes);
    add_health_route(routes);
    add_integration_routes(routes);
    add_api_routes(routes);
    add_media_routes(routes);
    return router;
}

std::shared_ptr<const Router> build_mcp_router(std::shared_ptr<AppState> state) {
    auto router = std::make_shared<Router>(kMcpBodyLimit, mcp_guard(guard_keys(*state)));
    RouteTable routes(*router, std::move(state));
    add_mcp_health_route(routes);
    add_mcp_routes(routes);
    return router;
}

}  // namespace tavrinel
