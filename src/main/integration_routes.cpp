// The UI listener's integration routes: Google sign-in, the cloud connection
// and the runtime set-up. The logic lives in src/integrations; these handlers
// only turn it into HTTP answers.
#include <variant>

#include "integrations/approvals.hpp"
#include "integrations/google_sign_in.hpp"
#include "integrations/runtime_setup.hpp"
#include "main/body_readers.hpp"
#include "main/error_response.hpp"
#include "main/routes.hpp"

namespace tavrinel {

namespace {

using boost::asio::awaitable;

// Status routes answer 200 with whatever the integration reports, and have no error path of their
// own.
awaitable<HttpResponse> handle_account_status(RequestContext& ctx) {
    co_return json_response(http::status::ok, co_await account_status(ctx.state));
}

// json_or_error turns the login's result, success or failure, into the answer.
awaitable<HttpResponse> handle_account_login(RequestContext& ctx) {
    co_return json_or_error(co_await account_login(ctx.state));
}

// Logout likewise needs nothing from the request beyond the shared state.
awaitable<HttpResponse> handle_account_logout(RequestContext& ctx) {
    co_return json_or_error(co_await account_logout(ctx.state));
}

// Without a query string an empty map is passed, so google_callback itself judges the missing
// parameters. A failure becomes a 400 through error_response, and success becomes an HTML page.
awaitable<HttpResponse> handle_google_callback(RequestContext& ctx) {
    auto query = ctx.query ? parse_query(*ctx.query) : std::map<std::string, std::string>();
    const Status signed_in = co_await google_callback(ctx.state, std::move(query));
    if (!signed_in.ok()) co_return error_response(signed_in.error());
    co_return bytes_response(http::status::ok, "text/html; charset=utf-8", kSignedInPage);
}

// Like account status, this is a plain 200 carrying the reported JSON.
awaitable<HttpResponse> handle_cloud_status(RequestContext& ctx) {
    co_return json_response(http::status::ok, co_await cloud_status(ctx.state));
}

// read_json_body holds either a ready rejection, which is returned untouched, or the parsed JSON
// that approve_connection receives. It is the only route here that reads a body.
awaitable<HttpResponse> handle_cloud_approve(RequestContext& ctx) {
    auto body = co_await read_json_body(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    co_return json_or_error(co_await approve_connection(ctx.state, std::get<Json>(std::move(body))));
}

awaitable<HttpResponse> handle_cloud_revoke(RequestContext& ctx) {
    co_return json_or_error(co_await revoke_connections(ctx.state));
}

awaitable<HttpResponse> handle_runtime_status(RequestContext& ctx) {
    co_return json_response(http::status::ok, co_await runtime_status_report(ctx.state));
}

awaitable<HttpResponse> handle_runtime_setup(RequestContext& ctx) {
    co_return json_or_error(co_await start_runtime_setup(ctx.state));
}

}  // namespace

// Reads and the Google callback use GET, and every change uses POST.
void add_integration_routes(Router& router) {
    router.add(http::verb::get, "/api/account/status", handle_account_status);
    router.add(http::verb::post, "/api/account/login", handle_account_login);
    router.add(http::verb::post, "/api/account/logout", handle_account_logout);
    router.add(http::verb::get, "/oauth/google/callback", handle_google_callback);
    router.add(http::verb::get, "/api/cloud/status", handle_cloud_status);
    router.add(http::verb::post, "/api/cloud/approve", handle_cloud_approve);
    router.add(http::verb::post, "/api/cloud/revoke", handle_cloud_revoke);
    router.add(http::verb::get, "/api/runtime/status", handle_runtime_status);
    router.add(http::verb::post, "/api/runtime/setup", handle_runtime_setup);
}

}  // namespace tavrinel
