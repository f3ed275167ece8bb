// The MCP listener's JSON-RPC endpoint. The MCP router's guard has checked the
// bearer token and origin before a request gets here.
#include <variant>

#include "common/json_parse.hpp"
#include "main/body_readers.hpp"
#include "main/routes.hpp"
#include "mcp/endpoint.hpp"

namespace tavrinel {

void add_mcp_routes(Router& router) {
    router.add(http::verb::post, "/mcp", [](RequestContext& ctx) -> boost::asio::awaitable<HttpResponse> {
        auto text = co_await read_json_text(ctx);
        if (auto* rejection = std::get_if<HttpResponse>(&text)) co_return std::move(*rejection);
        // The parse keeps the text of a number id, which is echoed as it was written.
        NumberTexts numbers;
        Result<Json> body = parse_json(std::get<std::string>(text), &numbers);
        if (!body.ok()) co_return json_syntax_rejection(body.error().message());
        // Tool calls may wait long (a search's query worker); a client that leaves
        // meanwhile abandons them.
        auto answer = handle_mcp(ctx.state, std::move(body).value(), std::move(numbers));
        co_return co_await unless_client_leaves(ctx.client, std::move(answer));
    });
}

}  // namespace tavrinel
