// The UI listener's integration routes: Google sign-in, the cloud connection
// and the runtime set-up. The logic lives in src/integrations; these handlers
// only turn it into HTTP answers.
#include <variant>

#include "http/body_readers.hpp"
#include "http/error_response.hpp"
#include "integrations/approvals.hpp"
#include "integrations/google_sign_in.hpp"
#include "integrations/runtime_setup.hpp"
#include "routes/routes.hpp"

namespace tavrinel {

namespace {

using boost::asio::awaitable;

// Status handlers answer 200 with whatever the integration returns and have no failure path;
// login, logout, approve, revoke and set-up go through json_or_error and can fail.
awaitable<HttpResponse> handle_account_status(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    co_return json_response(http::status::ok, co_await account_status(state));
}

awaitable<HttpResponse> handle_account_login(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    co_return json_or_error(co_await account_login(state));
}

awaitable<HttpResponse> handle_account_logout(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    co_return json_or_error(co_await account_logout(state));
}

// A request without a query string passes an empty map, so google_callback alone decides whether
// the sign-in is refused.
awaitable<HttpResponse> handle_google_callback(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    auto query = ctx.query ? parse_query(*ctx.query) : std::map<std::string, std::string>();
    const Status signed_in = co_await google_callback(state, std::move(query));
    if (!signed_in.ok()) co_return error_response(signed_in.error());
    // This is the only handler here that answers with HTML: the fixed signed-in page, sent only
    // when the callback succeeded.
    co_return bytes_response(http::status::ok, "text/html; charset=utf-8", kSignedInPage);
}

awaitable<HttpResponse> handle_cloud_status(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    co_return json_response(http::status::ok, co_await cloud_status(state));
}

awaitable<HttpResponse> handle_cloud_approve(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    // A body the JSON reader refuses is returned as the reader's own answer; only a parsed value
    // reaches approve_connection.
    auto body = co_await read_json_body(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    co_return json_or_error(co_await approve_connection(state, std::get<Json>(std::move(body))));
}

// Revoking reads no body; every connection is handled by revoke_connections.
awaitable<HttpResponse> handle_cloud_revoke(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    co_return json_or_error(co_await revoke_connections(state));
}

awaitable<HttpResponse> handle_runtime_status(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    co_return json_response(http::status::ok, co_await runtime_status_report(state));
}

// The handler returns once start_runtime_setup answers, with its value or its error.
awaitable<HttpResponse> handle_runtime_setup(const std::shared_ptr<AppState>& state, RequestContext& ctx) {
    co_return json_or_error(co_await start_runtime_setup(state));
}

}  // namespace

// Each path is registered for one verb only; the callback path sits outside /api, as the sign-in
// provider's redirect target.
void add_integration_routes(RouteTable& routes) {
    routes.add(http::verb::get, "/api/account/status", handle_account_status);
    routes.add(http::verb::post, "/api/account/login", handle_account_login);
    routes.add(http::verb::post, "/api/account/logout", handle_account_logout);
    routes.add(http::verb::get, "/oauth/google/callback", handle_google_callback);
    routes.add(http::verb::get, "/api/cloud/status", handle_cloud_status);
    routes.add(http::verb::post, "/api/cloud/approve", handle_cloud_approve);
    routes.add(http::verb::post, "/api/cloud/revoke", handle_cloud_revoke);
    routes.add(http::verb::get, "/api/runtime/status", handle_runtime_status);
    routes.add(http::verb::post, "/api/runtime/setup", handle_runtime_setup);
}

}  // namespace tavrinel
