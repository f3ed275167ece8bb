#include "mcp/endpoint.hpp"

#include "mcp/jsonrpc.hpp"
#include "mcp/tools.hpp"

namespace tavrinel {
namespace {

HttpResponse invalid_request() {
    return json_response(http::status::bad_request,
                         Json{{"jsonrpc", "2.0"},
                              {"id", nullptr},
                              {"error", {{"code", jsonrpc::kInvalidRequest}, {"message", "Invalid request"}}}});
}

// The answers are written around the id's text (keys in ascending order, as
// for any generic value): as a value, a number id would be a double again.
HttpResponse answer(std::string_view id, const Json& result) {
    std::string body = std::string(R"({"id":)").append(id).append(R"(,"jsonrpc":"2.0","result":)");
    body += compact(result);
    body += "}";
    return bytes_response(http::status::ok, "application/json", std::move(body));
}

HttpResponse method_not_found(std::string_view id) {
    Json error = {{"code", jsonrpc::kMethodNotFound}, {"message", "Method not found"}};
    std::string body = std::string(R"({"error":)").append(compact(error)).append(R"(,"id":)");
    body.append(id).append(R"(,"jsonrpc":"2.0"})");
    return bytes_response(http::status::ok, "application/json", std::move(body));
}

}  // namespace

boost::asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<AppState> state, Json body, NumberTexts numbers) {
    // A batch (an array) is refused as a whole, like any other non-object.
    if (!body.is_object()) co_return invalid_request();
    auto version = body.find("jsonrpc");
    if (version == body.end() || !version->is_string() || *version != "2.0") co_return invalid_request();

    auto method_member = body.find("method");
    std::string method = method_member != body.end() && method_member->is_string()
                             ? method_member->get<std::string>()
                             : std::string();

    // Without an id the message is a notification: nothing runs, whatever it asks.
    auto id_member = body.find("id");
    if (id_member == body.end()) co_return empty_response(http::status::accepted);
    const std::string id = jsonrpc::id_text(*id_member, numbers.find("/id"));

    if (method == "ping") co_return answer(id, Json::object());
    if (method == "initialize") co_return answer(id, server_info().to_json());
    if (method == "tools/list") co_return answer(id, Json{{"tools", tool_catalogue()}});
    if (method == "tools/call") {
        std::string name;
        Json arguments = Json::object();
        if (auto params = body.find("params"); params != body.end() && params->is_object()) {
            if (auto member = params->find("name"); member != params->end() && member->is_string()) {
                name = member->get<std::string>();
            }
            if (auto member = params->find("arguments"); member != params->end()) arguments = *member;
        }
        Json result = co_await call_tool(std::move(state), std::move(name), std::move(arguments));
        co_return answer(id, result);
    }
    co_return method_not_found(id);
}

}  // namespace tavrinel
