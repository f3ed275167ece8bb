// The MCP listener's JSON-RPC endpoint. The MCP router's guard has checked the
// bearer token and origin before a request gets here.
#include <variant>

#include "http/body_readers.hpp"
#include "mcp/endpoint.hpp"
#include "routes/routes.hpp"

namespace tavrinel {

void add_mcp_routes(RouteTable& routes) {
    routes.add(http::verb::post, "/mcp", [](const std::shared_ptr<AppState>& state, RequestContext& ctx) -> boost::asio::awaitable<HttpResponse> {
        // The parse keeps the text of a number id, which is echoed as it was written.
        NumberTexts numbers;
        auto body = co_await read_json_body(ctx, &numbers);
        if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
        // Tool calls may wait long (a search's query worker); a client that leaves
        // meanwhile abandons them.
        auto answer = handle_mcp(state, std::move(std::get<Json>(body)), std::move(numbers));
        co_return co_await unless_client_leaves(ctx.client, std::move(answer));
    });
}

}  // namespace tavrinel
