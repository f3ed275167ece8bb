/*
 * Runs serve_mcp_lines over pipes or regular files and checks the line-delimited JSON-RPC stream
 * it writes. The server must first have an initialize request answered and then receive the
 * initialized notification. Only pings and notifications may come before that, and anything else,
 * or input that ends early, fails with a handshake error. After the handshake it answers each
 * request on its own line, possibly out of order, answers batches with an array, skips
 * notifications and responses, and returns an ok status when the input ends.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "mcp/stdio_server.hpp"
#include "mcp/tools.hpp"
#include "mcp_fixture.hpp"

namespace tavrinel {
namespace {

using testing_mcp::McpStateTest;

struct Outcome {
    Status status;
    std::vector<std::string> lines;
};

// getline drops the line feeds and still keeps a final line that has none.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads until end of file or an error; end of file comes only once every write end of the pipe is
// closed.
std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

class StdioServer : public McpStateTest {
protected:
    // Feeds `input` through a pipe, closes it, serves on a two-thread runtime and
    // collects what was written to the output pipe.
    Outcome serve_pipes(const std::string& input) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        // The whole input is written before serving starts, and the write end is then closed so
        // the server reads end of file after the last line.
        EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(in[1]);
        std::string written;
        // Draining on its own thread keeps the server from blocking on a full output pipe while
        // this thread waits in serve.
        std::thread drain([&] { written = read_all(out[0]); });
        Status status = serve(in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        drain.join();
        ::close(out[0]);
        return Outcome{std::move(status), split_lines(written)};
    }

    // The same on regular files, which the reactor cannot watch.
    Outcome serve_files(const std::string& input) {
        auto in_path = dir_ / "input.jsonl", out_path = dir_ / "output.jsonl";
        std::ofstream(in_path) << input;
        int in = ::open(in_path.c_str(), O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Status status = serve(in, out);
        ::close(in);
        ::close(out);
        std::ifstream written(out_path);
        return Outcome{std::move(status), split_lines(std::string(std::istreambuf_iterator<char>(written), {}))};
    }

    Status serve(int in, int out) {
        boost::asio::io_context io;
        // use_future turns the coroutine's Status into a future; an exception escaping the
        // coroutine would be rethrown by get.
        auto future = boost::asio::co_spawn(io, serve_mcp_lines(state_, in, out), boost::asio::use_future);
        // Two threads run the same io_context so line handling and tool work can overlap; both
        // return once no work is left.
        std::thread second([&] { io.run(); });
        io.run();
        second.join();
        return future.get();
    }
};

// The handshake messages every test sends, each with its trailing line feed.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";
const std::string kInitialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";

std::string initialize_answer() {
    // The stdio server writes jsonrpc, id, result in that order and the server info in handshake
    // order, so this exact text must be the first line.
    return R"({"jsonrpc":"2.0","id":0,"result":)" + compact(server_info().to_ordered_json()) + "}";
}

TEST_F(StdioServer, ServesAfterTheHandshakeAndEndsWithTheInput) {
    // The leading blank line is skipped without an answer.
    const std::string requests =
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capabilities"}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","arguments":{}}})" "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"file:///etc/passwd"}})" "\n"
        R"({"jsonrpc":"2.0","id":5,"method":"prompts/list"})" "\n"
        R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})" "\n"
        R"({"jsonrpc":"2.0","id":7,"method":"resources/templates/list"})" "\n"
        R"({"jsonrpc":"2.0","id":8,"method":"completion/complete","params":{}})" "\n"
        R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n"
        R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{}})" "\n"
        R"({"jsonrpc":"2.0","id":11,"method":"no/such"})" "\n"
        R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"capabilities","arguments":"x"}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n"
        R"({"jsonrpc":"2.0","id":13,"method":"ping"})";  // the last line may lack its line feed
    // Thirteen requests plus the initialize answer give 14 lines; the initialized and cancelled
    // notifications get none.
    Outcome outcome = serve_pipes(kInitialize + kInitialized + requests);
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message();
    ASSERT_EQ(outcome.lines.size(), 14u);
    EXPECT_EQ(outcome.lines[0], initialize_answer());

    // Later answers come in completion order: find them by id.
    std::map<int, std::string> by_id;
    for (std::size_t i = 1; i < outcome.lines.size(); ++i) {
        // Every later line has a numeric id, so keying by id lets the checks ignore completion
        // order.
        by_id[OrderedJson::parse(outcome.lines[i])["id"].get<int>()] = outcome.lines[i];
    }
    auto result_of = [&](int id) { return OrderedJson::parse(by_id.at(id))["result"]; };

    OrderedJson tools = result_of(1)["tools"];
    ASSERT_EQ(tools.size(), 6u);
    // The stdio output keeps each object's insertion order, unlike the sorted keys of the HTTP
    // endpoint.
    EXPECT_EQ(tools[0].dump(),
              R"({"name":"capabilities","description":"Report Tavrinel local model and evidence capabilities and actual limitations.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},)"
              R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false}})");
    for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i]["name"], tool_catalogue()[i]["name"]);

    OrderedJson capabilities = result_of(2);
    // The capabilities answer must be the generic tool result passed through stdio_tool_result and
    // then compacted.
    EXPECT_EQ(capabilities.dump(), compact(stdio_tool_result(json_tool_result(capabilities_value()))));
    EXPECT_TRUE(capabilities.dump().starts_with(R"({"content":[{"type":"text","text":"{\"dimensions\":768,)"));

    EXPECT_EQ(by_id.at(3),
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"Unknown tool"}],"isError":true}})");
    // Unlike other unknown methods, resources/read is refused with the method name as its message.
    EXPECT_EQ(by_id.at(4), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"resources/read"}})");
    // Prompts, resources, templates and completion get empty lists here, while the HTTP endpoint
    // answers Method not found for prompts/list and resources/list.
    EXPECT_EQ(by_id.at(5), R"({"jsonrpc":"2.0","id":5,"result":{"prompts":[]}})");
    EXPECT_EQ(by_id.at(6), R"({"jsonrpc":"2.0","id":6,"result":{"resources":[]}})");
    EXPECT_EQ(by_id.at(7), R"({"jsonrpc":"2.0","id":7,"result":{"resourceTemplates":[]}})");
    EXPECT_EQ(by_id.at(8), R"({"jsonrpc":"2.0","id":8,"result":{"completion":{"values":[]}}})");
    EXPECT_EQ(by_id.at(9), R"({"jsonrpc":"2.0","id":9,"result":{}})");
    // A second initialize after the handshake is answered again with the same server info.
    EXPECT_EQ(OrderedJson::parse(by_id.at(10))["result"], server_info().to_ordered_json());
    EXPECT_EQ(by_id.at(11), R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"Method not found"}})");
    // On stdio a string in place of the arguments object is refused as invalid params, -32602,
    // although call_tool itself ignores such values for argument-free tools.
    EXPECT_EQ(OrderedJson::parse(by_id.at(12))["error"]["code"], -32602);
    // The last line lacked its line feed and was still answered.
    EXPECT_EQ(by_id.at(13), R"({"jsonrpc":"2.0","id":13,"result":{}})");
}

TEST_F(StdioServer, MalformedMessagesAfterTheHandshake) {
    const std::string messages =
        "this is not json\n"
        R"({"jsonrpc":"2.0","id":[1],"method":"ping"})" "\n"
        R"({"jsonrpc":"1.0","id":2,"method":"ping"})" "\n"
        "[]\n"
        R"([{"jsonrpc":"2.0","id":3,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/progress"},7])" "\n"
        R"([{"jsonrpc":"2.0","method":"notifications/progress"}])" "\n"
        R"({"jsonrpc":"2.0","id":99,"result":{}})" "\n";
    Outcome outcome = serve_pipes(kInitialize + kInitialized + messages);
    ASSERT_TRUE(outcome.status.ok());
    // The first line is the initialize answer; the rest are sorted because they may arrive in any
    // order.
    std::vector<std::string> answers(outcome.lines.begin() + 1, outcome.lines.end());
    std::sort(answers.begin(), answers.end());
    // Seven messages give five answers. Unparseable text is a parse error; an array id, a 1.0
    // version and an empty batch are Invalid Request. A mixed batch is answered with an array
    // holding the ping result and an error for the bare 7, with nothing for its notification. A
    // batch of only notifications and a stray response get nothing.
    std::vector<std::string> expected = {
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})",
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request"}})",
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})",
        R"([{"jsonrpc":"2.0","id":3,"result":{}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);
}

TEST_F(StdioServer, HandshakeThatCannotCompleteFails) {
    struct Case {
        const char* label;
        std::string input;
        std::size_t lines;  // answers written before giving up
    };
    // Each case ends or breaks the handshake, and lines counts the answers written before the
    // server gives up.
    const std::vector<Case> cases = {
        {"no input", "", 0},
        {"input ends after initialize", kInitialize, 1},
        {"request before initialize", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" + kInitialize, 1},
        {"request before initialized",
         kInitialize + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" + kInitialized, 2},
        {"not json", "{\n" + kInitialize, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Outcome outcome = serve_pipes(c.input);
        ASSERT_FALSE(outcome.status.ok());
        EXPECT_EQ(outcome.status.error().message(), "MCP initialize handshake failed");
        EXPECT_EQ(outcome.lines.size(), c.lines);
    }
    // Pings and notifications are allowed while the handshake runs.
    Outcome patient = serve_pipes(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n"
                                  R"({"jsonrpc":"2.0","method":"notifications/progress"})" "\n" +
                                  kInitialize + kInitialized);
    ASSERT_TRUE(patient.status.ok());
    // The ping is answered before initialize and the progress notification is not, so the
    // initialize answer comes second.
    EXPECT_EQ(patient.lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"p","result":{}})", initialize_answer()}));
}

TEST_F(StdioServer, RegularFilesServeToo) {
    // A regular file reaches end of file the same way as a closed pipe, so the session ends with
    // ok after answering both requests.
    Outcome outcome = serve_files(kInitialize + kInitialized + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.error().message();
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{initialize_answer(), R"({"jsonrpc":"2.0","id":1,"result":{}})"}));
}

}  // namespace
}  // namespace tavrinel
