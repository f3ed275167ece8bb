// The browser client's routes on the UI router: the index page and its four
// fixed assets, GET only.
#include "main/page_handlers.hpp"
#include "main/routes.hpp"
#include "main/socket_owner.hpp"

namespace tavrinel {

namespace {

using boost::asio::awaitable;

// Every request a connection serves has its client; only tests lack one.
Handler fixed(HttpResponse (*handler)(ClientConnection&)) {
    return [handler](RequestContext& ctx) -> awaitable<HttpResponse> {
        if (!ctx.client) co_return empty_response(http::status::internal_server_error);
        co_return handler(*ctx.client);
    };
}

// Asked once per request for the page, and for no other route.
Result<uid_t> peer_owner(const ClientConnection& client) {
    if (!client.endpoints()) return Error(std::string(kPeerSocketGone));
    return peer_socket_owner(*client.endpoints());
}

}  // namespace

void add_page_routes(Router& router) {
    router.add(http::verb::get, "/", [](RequestContext& ctx) -> awaitable<HttpResponse> {
        if (!ctx.client) co_return empty_response(http::status::internal_server_error);
        co_return handle_index_for_peer(*ctx.state, peer_owner(*ctx.client), *ctx.client);
    });
    router.add(http::verb::get, "/style.css", fixed(&handle_style_css));
    router.add(http::verb::get, "/app.js", fixed(&handle_app_js));
    router.add(http::verb::get, "/brand.png", fixed(&handle_brand_png));
    router.add(http::verb::get, "/connections.js", fixed(&handle_connections_js));
}

}  // namespace tavrinel
