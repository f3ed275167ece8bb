#include "mcp/stdio_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_parse.hpp"
#include "common/unicode.hpp"
#include "mcp/line_stream.hpp"
#include "mcp/tools.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// Throughout this file every value handed to a coroutine is named in its own
// statement first: GCC 12 mishandles temporaries built inside a co_await
// expression (it may destroy them twice).

// Requests of the MCP client side that this server answers with the empty
// lists and results every MCP server gives when it offers nothing of the kind.
std::optional<OrderedJson> empty_default(std::string_view method) {
    auto list = [](const char* key) {
        OrderedJson result = OrderedJson::object();
        result[key] = OrderedJson::array();
        return result;
    };
    if (method == "ping") return OrderedJson::object();
    if (method == "prompts/list") return list("prompts");
    if (method == "resources/list") return list("resources");
    if (method == "resources/templates/list") return list("resourceTemplates");
    if (method == "completion/complete") {
        OrderedJson result = OrderedJson::object();
        result["completion"] = list("values");
        return result;
    }
    return std::nullopt;
}

// MCP requests the server knows but does not serve: refused with the method's own name.
bool is_unserved_method(std::string_view method) {
    static constexpr std::array<std::string_view, 5> kUnserved = {
        "logging/setLevel", "prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe"};
    for (std::string_view unserved : kUnserved) {
        if (method == unserved) return true;
    }
    return false;
}

// One catalogue entry as the stdio front end's tool record: name, description,
// inputSchema, annotations. Nullopt when the entry lacks a part a record needs.
std::optional<OrderedJson> tool_record(const Json& tool) {
    auto name = tool.find("name");
    auto description = tool.find("description");
    auto schema = tool.find("inputSchema");
    auto annotations = tool.find("annotations");
    if (name == tool.end() || !name->is_string() || description == tool.end() || !description->is_string() ||
        schema == tool.end() || !schema->is_object() || annotations == tool.end() || !annotations->is_object()) {
        return std::nullopt;
    }
    OrderedJson record = OrderedJson::object();
    record["name"] = name->get<std::string>();
    record["description"] = description->get<std::string>();
    record["inputSchema"] = jsonrpc::to_ordered(*schema);
    OrderedJson hints = OrderedJson::object();
    for (const char* hint : {"readOnlyHint", "destructiveHint", "openWorldHint"}) {
        auto value = annotations->find(hint);
        if (value == annotations->end()) continue;
        if (!value->is_boolean()) return std::nullopt;
        hints[hint] = value->get<bool>();
    }
    record["annotations"] = std::move(hints);
    return record;
}

std::string tools_list_answer(const std::string& id) {
    OrderedJson tools = OrderedJson::array();
    for (const Json& tool : tool_catalogue()) {
        auto record = tool_record(tool);
        // The catalogue is fixed, so this only fails if it was broken by hand.
        if (!record) return jsonrpc::error_message(id, jsonrpc::kInternalError, "Valid tool schemas");
        tools.push_back(std::move(*record));
    }
    OrderedJson result = OrderedJson::object();
    result["tools"] = std::move(tools);
    return jsonrpc::result_message(id, std::move(result));
}

}  // namespace

awaitable<std::string> McpHandler::answer(const jsonrpc::Message& request) const {
    const std::string& method = request.method;
    if (method == "initialize") co_return jsonrpc::result_message(request.id, server_info().to_ordered_json());
    if (method == "tools/list") co_return tools_list_answer(request.id);
    if (method == "tools/call") {
        const Json& params = request.params;
        auto name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name == params.end() || !name->is_string()) {
            co_return jsonrpc::error_message(request.id, jsonrpc::kInvalidParams,
                                             "Invalid params: a tool call needs the string `name`");
        }
        // Null is passed on as null, as POST /mcp does, so that both transports
        // give a tool the same arguments and the same reader's message.
        Json arguments = Json::object();
        if (auto given = params.find("arguments"); given != params.end()) {
            if (!given->is_object() && !given->is_null()) {
                co_return jsonrpc::error_message(request.id, jsonrpc::kInvalidParams,
                                                 "Invalid params: `arguments` must be an object");
            }
            arguments = *given;
        }
        std::string tool_name = name->get<std::string>();
        Json result = co_await call_tool(state, std::move(tool_name), std::move(arguments));
        co_return jsonrpc::result_message(request.id, stdio_tool_result(result));
    }
    if (auto result = empty_default(method)) co_return jsonrpc::result_message(request.id, std::move(*result));
    if (is_unserved_method(method)) co_return jsonrpc::error_message(request.id, jsonrpc::kMethodNotFound, method);
    co_return jsonrpc::error_message(request.id, jsonrpc::kMethodNotFound, "Method not found");
}

namespace {

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

std::string parse_error() { return jsonrpc::error_message("null", jsonrpc::kParseError, "Parse error"); }

std::string invalid_request(std::string_view id) {
    return jsonrpc::error_message(id, jsonrpc::kInvalidRequest, "Invalid Request");
}

// Waits for the client's initialize request, answers it, then waits for the
// initialized notification. Pings are answered meanwhile and other
// notifications skipped; anything else breaks the handshake.
awaitable<Status> run_handshake(LineReader& in, LineWriter& out, const McpHandler& handler) {
    bool initialized_requested = false;
    // Tells the client why before giving up; a failed write changes nothing.
    auto refuse = [&](std::string answer, std::string why) -> awaitable<Status> {
        (void)co_await out.write_line(std::move(answer));
        co_return Error(std::move(why));
    };
    for (;;) {
        TVL_CO_TRY(std::optional<std::string> line, co_await in.next_line());
        if (!line) co_return Error("the input ended before the handshake completed");
        if (is_blank(*line)) continue;
        NumberTexts numbers;
        Result<Json> parsed = parse_json(*line, &numbers);
        if (!parsed.ok()) {
            std::string answer = parse_error();
            std::string why = "the client sent a line that is not JSON";
            co_return co_await refuse(std::move(answer), std::move(why));
        }
        jsonrpc::Message message = jsonrpc::classify(*parsed, numbers.find("/id"));
        switch (message.kind) {
            case jsonrpc::Kind::Request:
                if (message.method == "ping" || (message.method == "initialize" && !initialized_requested)) {
                    std::string text = co_await handler.answer(message);
                    TVL_CO_TRY_VOID(co_await out.write_line(std::move(text)));
                    if (message.method == "initialize") initialized_requested = true;
                    continue;
                }
                {
                    const char* expected =
                        initialized_requested ? "the initialized notification" : "an initialize request";
                    std::string answer = jsonrpc::error_message(message.id, jsonrpc::kInvalidRequest,
                                                                std::string("Expected ") + expected);
                    std::string why =
                        std::string("expected ") + expected + ", received the request \"" + message.method + "\"";
                    co_return co_await refuse(std::move(answer), std::move(why));
                }
            case jsonrpc::Kind::Notification:
                if (initialized_requested && message.method == "notifications/initialized") co_return Status();
                continue;
            case jsonrpc::Kind::Response:
                continue;
            case jsonrpc::Kind::Invalid: {
                std::string answer = invalid_request(message.id);
                std::string why = "the client sent an invalid JSON-RPC message";
                co_return co_await refuse(std::move(answer), std::move(why));
            }
        }
    }
}

// One line for the writer. Every answered message sends exactly one, an empty
// line standing for an answer with nothing to write; the reader's last one
// says how many answers to wait for.
struct Outgoing {
    std::string line;
    bool end = false;
    std::size_t total = 0;
};
using OutgoingChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outgoing)>;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<AppState> state, asio::any_io_executor task_executor, LineReader in, LineWriter out)
        : handler_{std::move(state)},
          task_executor_(std::move(task_executor)),
          in_(std::move(in)),
          out_(std::move(out)),
          channel_(task_executor_, 64) {}

    // Runs on a strand: the handshake, then the reader and the writer side by side.
    awaitable<Status> run() {
        using namespace asio::experimental::awaitable_operators;
        auto handshake = co_await run_handshake(in_, out_, handler_);
        if (!handshake.ok()) co_return std::move(handshake).error().context("MCP initialize handshake failed");
        co_await (read_loop() && write_loop());
        co_return Status();
    }

private:
    awaitable<void> read_loop() {
        std::size_t answers = 0;
        for (;;) {
            auto line = co_await in_.next_line();
            // A read error ends the service like the end of input does.
            if (!line.ok() || !*line || closed_) break;
            if (is_blank(**line)) continue;
            if (!co_await dispatch_line(**line, answers)) break;
        }
        co_await send_end(answers);
    }

    // Hands one received line to its task; false once the writer has stopped.
    awaitable<bool> dispatch_line(const std::string& line, std::size_t& answers) {
        NumberTexts numbers;
        Result<Json> parsed = parse_json(line, &numbers);
        if (!parsed.ok()) {
            ++answers;
            std::string answer = parse_error();
            co_return co_await send_line(std::move(answer));
        }
        Json value = std::move(parsed).value();
        if (value.is_array()) {
            ++answers;
            if (value.empty()) {
                std::string answer = invalid_request("null");
                co_return co_await send_line(std::move(answer));
            }
            std::vector<jsonrpc::Message> batch;
            for (std::size_t i = 0; i < value.size(); ++i) {
                std::string id_pointer("/");
                id_pointer.append(std::to_string(i)).append("/id");
                batch.push_back(jsonrpc::classify(value[i], numbers.find(id_pointer)));
            }
            spawn([self = shared_from_this(), batch = std::move(batch)]() { return self->answer_batch(batch); });
            co_return true;
        }
        jsonrpc::Message message = jsonrpc::classify(value, numbers.find("/id"));
        switch (message.kind) {
            case jsonrpc::Kind::Request:
                ++answers;
                spawn([self = shared_from_this(), message = std::move(message)]() {
                    return self->answer_request(message);
                });
                co_return true;
            case jsonrpc::Kind::Invalid: {
                ++answers;
                std::string answer = invalid_request(message.id);
                co_return co_await send_line(std::move(answer));
            }
            case jsonrpc::Kind::Notification:  // initialized again, cancellations, progress: nothing to do
            case jsonrpc::Kind::Response:      // this server sends no requests of its own
                co_return true;
        }
        co_return true;
    }

    template <class Task>
    void spawn(Task task) {
        asio::co_spawn(task_executor_, std::move(task), asio::detached);
    }

    awaitable<std::string> answer_one(const jsonrpc::Message& message) {
        try {
            co_return co_await handler_.answer(message);
        } catch (const std::exception&) {
            co_return jsonrpc::error_message(message.id, jsonrpc::kInternalError, "Internal error");
        }
    }

    awaitable<void> answer_request(jsonrpc::Message message) {
        std::string line = co_await answer_one(message);
        co_await send_line(std::move(line));
    }

    // A batch is answered by one array once all its requests are done; a batch
    // of notifications only is answered with nothing.
    awaitable<void> answer_batch(std::vector<jsonrpc::Message> batch) {
        std::string line;
        for (const jsonrpc::Message& message : batch) {
            std::string answer;
            if (message.kind == jsonrpc::Kind::Request) answer = co_await answer_one(message);
            if (message.kind == jsonrpc::Kind::Invalid) answer = invalid_request(message.id);
            if (answer.empty()) continue;
            line += line.empty() ? "[" : ",";
            line += answer;
        }
        if (!line.empty()) line += "]";
        co_await send_line(std::move(line));
    }

    // False when the writer has stopped and nothing more will be written.
    awaitable<bool> send_line(std::string line) {
        Outgoing outgoing;
        outgoing.line = std::move(line);
        co_return co_await send(std::move(outgoing));
    }
    awaitable<bool> send_end(std::size_t total) {
        Outgoing outgoing;
        outgoing.end = true;
        outgoing.total = total;
        co_return co_await send(std::move(outgoing));
    }
    awaitable<bool> send(Outgoing outgoing) {
        boost::system::error_code ec;
        co_await channel_.async_send(boost::system::error_code(), std::move(outgoing),
                                     asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }

    awaitable<void> write_loop() {
        std::size_t written = 0;
        std::optional<std::size_t> total;
        while (!total || written < *total) {
            boost::system::error_code ec;
            Outgoing outgoing = co_await channel_.async_receive(asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            if (outgoing.end) {
                total = outgoing.total;
                continue;
            }
            ++written;
            if (outgoing.line.empty()) continue;
            if (!(co_await out_.write_line(std::move(outgoing.line))).ok()) {
                // Nobody reads the answers any more: the service is over.
                closed_ = true;
                channel_.close();
                in_.cancel();
                break;
            }
        }
    }

    McpHandler handler_;
    asio::any_io_executor task_executor_;
    LineReader in_;
    LineWriter out_;
    OutgoingChannel channel_;
    bool closed_ = false;  // touched on the strand only
};

}  // namespace

awaitable<Status> serve_mcp_lines(std::shared_ptr<AppState> state, int input_fd, int output_fd) {
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    TVL_CO_TRY(LineReader in, LineReader::open(strand, input_fd));
    TVL_CO_TRY(LineWriter out, LineWriter::open(strand, output_fd));
    auto session = std::make_shared<Session>(std::move(state), executor, std::move(in), std::move(out));
    co_return co_await asio::co_spawn(strand, session->run(), use_awaitable);
}

awaitable<Status> serve_stdio(std::shared_ptr<AppState> state) {
    co_return co_await serve_mcp_lines(std::move(state), STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace tavrinel
