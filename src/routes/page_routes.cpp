// The browser client's routes: the index page, which only the account running
// the engine is given, and the four fixed assets.
#include "routes/page_routes.hpp"

#include <unistd.h>

#include "app/app_state.hpp"
#include "http/socket_owner.hpp"
#include "routes/asset_body.hpp"
#include "routes/routes.hpp"
#include "web_assets.hpp"

namespace tavrinel {

// The index asset is the only one built with state.token, which AssetBody is handed beside the
// embedded HTML.
HttpResponse handle_index(const AppState& state, ClientConnection& client) {
    return asset_response(client, "text/html; charset=utf-8",
                          std::make_unique<AssetBody>(web_assets::index_html(), state.token));
}

// The effective user id is the one compared, and uid 0 is admitted as well.
bool may_open_index(uid_t uid) { return uid == ::geteuid() || uid == 0; }

HttpResponse handle_index_for_peer(const AppState& state, const Result<uid_t>& peer_owner, ClientConnection& client) {
    // A failed owner lookup is refused exactly like a foreign owner.
    if (!peer_owner || !may_open_index(*peer_owner))
        return text_response(http::status::forbidden, std::string(kIndexOwnerOnly));
    return handle_index(state, client);
}

HttpResponse handle_style_css(ClientConnection& client) {
    return asset_response(client, "text/css; charset=utf-8", std::make_unique<AssetBody>(web_assets::style_css()));
}

HttpResponse handle_app_js(ClientConnection& client) {
    return asset_response(client, "application/javascript", std::make_unique<AssetBody>(web_assets::app_js()));
}

HttpResponse handle_connections_js(ClientConnection& client) {
    return asset_response(client, "application/javascript",
                          std::make_unique<AssetBody>(web_assets::connections_js()));
}

HttpResponse handle_brand_png(ClientConnection& client) {
    return asset_response(client, "image/png", std::make_unique<AssetBody>(web_assets::brand_png()));
}

namespace {

using boost::asio::awaitable;

// Every request a connection serves has its client; only tests lack one.
AppHandler fixed(HttpResponse (*handler)(ClientConnection&)) {
    // Adapts a handler that needs only the connection: the shared state is ignored, and a missing
    // client gives 500 before the handler runs.
    return [handler](const std::shared_ptr<AppState>&, RequestContext& ctx) -> awaitable<HttpResponse> {
        if (!ctx.client) co_return empty_response(http::status::internal_server_error);
        co_return handler(*ctx.client);
    };
}

// Asked once per request for the page, and for no other route.
Result<uid_t> peer_owner(const ClientConnection& client) {
    // When the peer's endpoints are gone, the error reaches handle_index_for_peer, which answers
    // 403.
    if (!client.endpoints()) return Error(std::string(kPeerSocketGone));
    return peer_socket_owner(*client.endpoints());
}

}  // namespace

void add_page_routes(RouteTable& routes) {
    routes.add(http::verb::get, "/", [](const std::shared_ptr<AppState>& state, RequestContext& ctx) -> awaitable<HttpResponse> {
        if (!ctx.client) co_return empty_response(http::status::internal_server_error);
        // The owner is looked up on each request for the page, not once per connection.
        co_return handle_index_for_peer(*state, peer_owner(*ctx.client), *ctx.client);
    });
    // The assets need neither the token nor an owner check, so they go through fixed with no peer
    // lookup.
    routes.add(http::verb::get, "/style.css", fixed(&handle_style_css));
    routes.add(http::verb::get, "/app.js", fixed(&handle_app_js));
    routes.add(http::verb::get, "/brand.png", fixed(&handle_brand_png));
    routes.add(http::verb::get, "/connections.js", fixed(&handle_connections_js));
}

}  // namespace tavrinel
