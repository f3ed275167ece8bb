/*
 * Checks the HTTP front end handle_mcp, which takes one parsed JSON body and returns a full HTTP
 * response. Valid requests get status 200 with a JSON-RPC answer, protocol errors such as an
 * unknown method included. Envelopes that are not JSON-RPC 2.0 objects get 400. Messages without
 * an id are notifications and get 202 with no body and no content type, while tool failures travel
 * inside a 200 result with isError set.
 */
#include <gtest/gtest.h>

#include "mcp/endpoint.hpp"
#include "mcp/tools.hpp"
#include "mcp_fixture.hpp"

namespace tavrinel {
namespace {

using testing_mcp::McpStateTest;
using testing_mcp::run_to_end;

class McpEndpoint : public McpStateTest {
protected:
    // Json::parse throws on malformed text, so every body here must be valid JSON; the endpoint
    // only ever sees parsed values.
    HttpResponse post(const std::string& body) { return run_to_end(handle_mcp(state_, Json::parse(body))); }
};

TEST_F(McpEndpoint, AnswersByMethod) {
    const std::string invalid =
        R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})";
    struct Case {
        const char* body;
        unsigned status;
        std::string answer;  // "" for an empty body
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"abc","method":"ping","params":{"x":1}})", 200,
         R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":{"z":1,"a":[2]},"method":"ping"})", 200,
         R"({"id":{"a":[2],"z":1},"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"prompts/list"})", 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"PING"})", 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8})", 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", 200,
         R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":5}})", 200,
         R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"fetch","arguments":[1]}})", 200,
         R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"An evidence id is required","type":"text"}],"isError":true}})"},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, invalid},
        {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", 400, invalid},
        {R"({"id":1,"method":"ping"})", 400, invalid},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, invalid},
        {R"("ping")", 400, invalid},
        {R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HttpResponse response = post(c.body);
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response.body(), c.answer);
        if (c.answer.empty()) {
            // An empty answer must leave the Content-Type header unset, not set to an empty value.
            EXPECT_EQ(response.count(http::field::content_type), 0u);
        } else {
            EXPECT_EQ(response[http::field::content_type], "application/json");
        }
    }
}

TEST_F(McpEndpoint, InitializeAndToolsList) {
    HttpResponse init = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"x"}})");
    EXPECT_EQ(init.result_int(), 200u);
    // initialize answers with the generic server info whatever protocolVersion the client asks
    // for.
    EXPECT_EQ(Json::parse(init.body()), (Json{{"id", 0}, {"jsonrpc", "2.0"}, {"result", server_info().to_json()}}));

    // An explicit null id still makes a request, not a notification, and it is echoed back as
    // null.
    HttpResponse list = post(R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})");
    EXPECT_EQ(list.result_int(), 200u);
    EXPECT_EQ(list.body(), compact(Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", {{"tools", tool_catalogue()}}}}));
}

TEST_F(McpEndpoint, ToolCallArguments) {
    // null arguments go to the tool as they are: the search reader refuses them,
    // the capabilities tool ignores them.
    Json search = Json::parse(
        post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search","arguments":null}})").body());
    EXPECT_EQ(search["result"]["isError"], true);
    EXPECT_NE(search["result"]["content"][0]["text"].get<std::string>().find("invalid type: null"), std::string::npos);

    Json capabilities = Json::parse(
        post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"capabilities","arguments":null}})")
            .body());
    EXPECT_EQ(capabilities["result"], json_tool_result(capabilities_value()));
}

TEST_F(McpEndpoint, NotificationsRunNothing) {
    // Without a store any tool that ran would touch a missing store: nothing may run.
    state_->store.reset();
    HttpResponse response =
        post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_sources","arguments":{}}})");
    // The acknowledgement is the same 202 with an empty body as for any other notification.
    EXPECT_EQ(response.result_int(), 202u);
    EXPECT_TRUE(response.body().empty());
}

}  // namespace
}  // namespace tavrinel
