// One HTTP connection served by the engine's own connection code, router and
// guards, over a loopback socket. Input: one byte choosing the listener (even:
// the UI router behind ui_guard, odd: the MCP router behind mcp_guard), eight
// bytes seeding how the rest is cut into writes, then the bytes a client sends
// before it half-closes. The target aborts when
//   - an exception leaves the connection's task, or the task never ends;
//   - what comes back is not a sequence of complete, well-framed responses
//     with a status this server gives;
//   - a handler's frame is still alive once the connection has ended (its
//     clean-up did not run).
// Requests pass the guards with "Host: 127.0.0.1:4242" and the bearer token
// kToken; the seeds carry both.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/body_readers.hpp"
#include "http/connection.hpp"
#include "http/guards.hpp"
#include "http/router.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kToken = "fuzz-token-0123456789abcdef0123456789abcdef";
constexpr std::uint16_t kUiPort = 4242;
constexpr std::uint64_t kUiLimit = 4'296'015'872;
constexpr std::uint64_t kMcpLimit = 2'097'152;
// Far beyond what any input needs: only a connection that hangs reaches it.
constexpr auto kConnectionDeadline = std::chrono::seconds(20);

// Handler frames alive right now; every one must be gone when the connection is.
int live_frames = 0;
struct FrameMark {
    FrameMark() { ++live_frames; }
    ~FrameMark() { --live_frames; }
    FrameMark(const FrameMark&) = delete;
    FrameMark& operator=(const FrameMark&) = delete;
};

// A streamed response body of a fixed length, in small pieces.
class PatternBody final : public BodyStream {
public:
    explicit PatternBody(std::size_t length) : left_(length) {}
    asio::awaitable<Result<std::string_view>> read_some() override {
        const std::size_t n = std::min(left_, piece_.size());
        left_ -= n;
        co_return std::string_view(piece_.data(), n);
    }

private:
    std::size_t left_;
    std::array<char, 1000> piece_{};
};

asio::awaitable<HttpResponse> handle_health(RequestContext&) {
    FrameMark mark;
    co_return text_response(http::status::ok, "ok");
}

// Reads a JSON body the way the JSON API does; answers with its size only, so
// that no response body echoes what the client sent.
asio::awaitable<HttpResponse> handle_json(RequestContext& ctx) {
    FrameMark mark;
    auto body = co_await read_json_body(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    co_return json_response(http::status::ok, Json{{"bytes", compact(std::get<Json>(body)).size()}});
}

// Streams a body the way the upload does, after the multipart opener.
asio::awaitable<HttpResponse> handle_upload(RequestContext& ctx) {
    FrameMark mark;
    auto boundary = open_multipart(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&boundary)) co_return std::move(*rejection);
    std::uint64_t total = 0;
    while (true) {
        auto chunk = co_await ctx.body.read_some();
        if (!chunk.ok()) co_return json_response(http::status::bad_request, Json{{"error", "read failed"}});
        if (chunk->empty()) break;
        total += chunk->size();
    }
    co_return json_response(http::status::ok, Json{{"bytes", total}});
}

// Throws in the middle of reading its body, once it has had some of it.
asio::awaitable<HttpResponse> handle_throw(RequestContext& ctx) {
    FrameMark mark;
    auto chunk = co_await ctx.body.read_some();
    if (chunk.ok() && !chunk->empty()) throw std::runtime_error("handler broke");
    co_return empty_response(http::status::ok);
}

// A media-like answer whose body the connection streams after the header.
asio::awaitable<HttpResponse> handle_media(RequestContext& ctx) {
    FrameMark mark;
    const std::size_t length = 1 + ctx.id.size() * 997;
    if (ctx.client) ctx.client->stream_body(std::make_unique<PatternBody>(length), length);
    co_return bytes_response(http::status::partial_content, "application/octet-stream", "");
}

std::shared_ptr<const Router> make_router(bool mcp) {
    const GuardKeys keys{std::string(kToken), kUiPort};
    auto router = std::make_shared<Router>(mcp ? kMcpLimit : kUiLimit, mcp ? mcp_guard(keys) : ui_guard(keys));
    router->add(http::verb::get, "/health", handle_health);
    router->add(http::verb::post, mcp ? "/mcp" : "/api/search", handle_json);
    router->add(http::verb::post, "/api/upload", handle_upload);
    router->add(http::verb::post, "/api/throw", handle_throw);
    router->add(http::verb::get, "/api/sources/{id}/media", handle_media);
    return router;
}

asio::awaitable<void> send_all(tcp::socket& client, std::string_view bytes, std::vector<std::size_t> cuts) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    std::size_t at = 0;
    cuts.push_back(bytes.size());
    for (std::size_t cut : cuts) {
        if (cut <= at) continue;
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes.data() + at, cut - at), use_tuple);
        // The server may close early (a refusal): the rest is not needed.
        if (ec) break;
        at = cut;
    }
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(tcp::socket& client, std::string& received) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    std::array<char, 16 * 1024> piece;
    while (true) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(piece), use_tuple);
        received.append(piece.data(), n);
        if (ec) co_return;
    }
}

bool is_status_given(unsigned status) {
    static constexpr unsigned kGiven[] = {100, 200, 206, 400, 401, 403, 404, 405, 413, 415, 422, 431, 500, 501};
    return std::find(std::begin(kGiven), std::end(kGiven), status) != std::end(kGiven);
}

// Every byte received must belong to a complete response. A response to HEAD
// carries a Content-Length but no body; which request a response answers is
// not known here, so a body-less response is taken when the next bytes are
// the next response's status line (no body of this harness starts that way).
void check_responses(std::string_view received) {
    while (!received.empty()) {
        http::response_parser<http::empty_body> header;
        header.eager(false);
        boost::system::error_code ec;
        std::size_t used = 0;
        while (!header.is_header_done()) {
            const std::size_t step = header.put(asio::buffer(received.data() + used, received.size() - used), ec);
            used += step;
            if (ec || step == 0) fuzz::broken("a response header is malformed or cut off", received.substr(0, 200));
        }
        const auto& response = header.get();
        fuzz::check(is_status_given(response.result_int()), "a status this server never gives",
                    received.substr(0, 40));
        received.remove_prefix(used);
        if (response.result_int() == 100) continue;
        auto length_field = response.find(http::field::content_length);
        fuzz::check(length_field != response.end(), "a response without Content-Length");
        const std::size_t length = std::stoull(std::string(length_field->value()));
        if (length > 0 && (received.empty() || received.starts_with("HTTP/1."))) continue;  // HEAD
        fuzz::check(received.size() >= length, "a response body is cut short");
        received.remove_prefix(length);
    }
}

void serve_one(bool mcp, std::string_view bytes, std::vector<std::size_t> cuts) {
    static const std::shared_ptr<const Router> routers[] = {make_router(false), make_router(true)};
    // One listening port for every input.
    static asio::io_context io;
    static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    io.restart();
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    // As the listener does; and small writes must not wait on delayed ACKs.
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));

    bool ended = false;
    asio::co_spawn(io, serve_connection(std::move(server), routers[mcp ? 1 : 0]),
                   [&ended](std::exception_ptr failure) {
                       if (failure) fuzz::broken("an exception left the connection's task");
                       ended = true;
                   });
    std::string received;
    asio::co_spawn(io, send_all(client, bytes, std::move(cuts)), asio::detached);
    asio::co_spawn(io, receive_all(client, received), asio::detached);
    io.run_for(kConnectionDeadline);
    // A reset rather than a close: no TIME_WAIT is left behind, so a long run
    // does not use up the loopback's ports.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    fuzz::check(ended, "the connection never ended");
    fuzz::check(live_frames == 0, "a handler's frame outlived its connection");
    check_responses(received);
}

// Up to 32 places where one write ends and the next begins: enough to split
// request lines, chunk lines and trailers anywhere, few enough that a long
// input costs a handful of writes.
std::vector<std::size_t> random_cuts(std::size_t size, fuzz::Random& random) {
    std::vector<std::size_t> cuts;
    if (size < 2) return cuts;
    const std::size_t count = random.between(0, 32);
    for (std::size_t i = 0; i < count; ++i) cuts.push_back(random.between(1, size - 1));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    const bool mcp = (static_cast<unsigned char>(input.front()) & 1) != 0;
    input.remove_prefix(1);
    tavrinel::fuzz::Random random(tavrinel::fuzz::take_seed(input));
    tavrinel::serve_one(mcp, input, tavrinel::random_cuts(input.size(), random));
    return 0;
}
