#include "main/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>

#include "main/body_readers.hpp"

namespace tavrinel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a connection may wait for the next request's header, and how long
// one read of a body may take.
constexpr std::chrono::seconds kHeaderTimeout{60};
constexpr std::chrono::seconds kBodyReadTimeout{300};
// After a response that closes the connection with body bytes still on the way,
// the rest is drained for this long so that closing does not reset the response.
constexpr std::chrono::seconds kLingerTimeout{1};
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A fresh flat_buffer makes Beast read 512 bytes at a time; reserve room first.
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kBodyChunkSize = 64 * 1024;
constexpr std::size_t kDirectReadSize = 1024 * 1024;
constexpr std::uint64_t kDirectReadThreshold = 256 * 1024;

using RequestParser = http::request_parser<http::buffer_body>;

// The body of the request being served, read from the connection only on
// demand, in chunks, under the router's limit.
class ConnectionBody final : public BodyStream {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   std::uint64_t limit)
        : stream_(stream), buffer_(buffer), parser_(parser), limit_(limit) {}

    asio::awaitable<Result<std::string_view>> read_some() override {
        if (failure_) co_return *failure_;
        if (parser_.is_done()) co_return std::string_view{};
        // A declared length beyond the limit is refused before anything is read
        // (and before the client is told to go on).
        if (auto length = parser_.content_length(); length && *length > limit_) {
            co_return fail(Error(std::string(kLengthLimitExceeded)));
        }
        if (!continue_sent_) {
            continue_sent_ = true;
            if (wants_continue()) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream_.expires_after(kBodyReadTimeout);
                auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
                if (ec) co_return fail(Error(ec.message()));
            }
        }
        // Beast reads at most 64 KiB per call; a large body of known length is
        // read straight from the socket in bigger pieces once nothing is buffered,
        // which saves most of the per-read scheduling work of an upload.
        if (auto remaining = parser_.content_length_remaining();
            remaining && *remaining >= kDirectReadThreshold && buffer_.size() == 0) {
            co_return co_await read_direct(*remaining);
        }
        while (true) {
            auto& body = parser_.get().body();
            body.data = chunk_.data();
            body.size = chunk_.size();
            stream_.expires_after(kBodyReadTimeout);
            auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_tuple);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return fail(Error(ec.message()));
            const std::size_t got = chunk_.size() - parser_.get().body().size;
            if (got > 0) {
                received_ += got;
                if (received_ > limit_) co_return fail(Error(std::string(kLengthLimitExceeded)));
                co_return std::string_view(chunk_.data(), got);
            }
            if (parser_.is_done()) co_return std::string_view{};
        }
    }

    bool failed() const { return failure_.has_value(); }

private:
    asio::awaitable<Result<std::string_view>> read_direct(std::uint64_t remaining) {
        if (!wire_) wire_ = std::make_unique<std::array<char, kDirectReadSize>>();
        if (!direct_) direct_ = std::make_unique<std::array<char, kDirectReadSize>>();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDirectReadSize));
        stream_.expires_after(kBodyReadTimeout);
        auto [ec, got] = co_await stream_.async_read_some(asio::buffer(wire_->data(), want), use_tuple);
        if (ec) co_return fail(Error(ec.message()));
        // The parser still accounts for every byte, so its state (done, keep-alive)
        // stays right; it copies them into the chunk handed out.
        auto& body = parser_.get().body();
        body.data = direct_->data();
        body.size = direct_->size();
        boost::system::error_code put_error;
        const std::size_t used = parser_.put(asio::buffer(wire_->data(), got), put_error);
        if (put_error == http::error::need_buffer) put_error = {};
        if (put_error) co_return fail(Error(put_error.message()));
        // Bytes of a known-length body always fit the chunk; anything else would lose data.
        if (used != got) co_return fail(Error("request body was not taken whole"));
        const std::size_t taken = direct_->size() - parser_.get().body().size;
        received_ += taken;
        if (received_ > limit_) co_return fail(Error(std::string(kLengthLimitExceeded)));
        co_return std::string_view(direct_->data(), taken);
    }

public:

private:
    bool wants_continue() const {
        const auto& header = parser_.get();
        if (header.version() < 11) return false;
        auto it = header.find(http::field::expect);
        return it != header.end() && beast::iequals(it->value(), "100-continue");
    }

    Result<std::string_view> fail(Error error) {
        failure_ = error;
        return error;
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    std::uint64_t limit_;
    std::uint64_t received_ = 0;
    bool continue_sent_ = false;
    std::optional<Error> failure_;
    std::array<char, kBodyChunkSize> chunk_{};
    std::unique_ptr<std::array<char, kDirectReadSize>> wire_;
    std::unique_ptr<std::array<char, kDirectReadSize>> direct_;
};

// HTTP/2 is not offered; Beast refuses the preface's version, so it is
// recognised in the bytes read so far.
bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
    auto data = buffer.data();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    return seen.starts_with(kPreface);
}

asio::awaitable<boost::system::error_code> write_response(beast::tcp_stream& stream, HttpResponse& response,
                                                          bool head_only) {
    // No time-out on writes: a large media answer to a slow reader may take long.
    stream.expires_never();
    if (head_only) {
        http::response_serializer<http::string_body> serializer{response};
        auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        co_return ec;
    }
    auto [ec, n] = co_await http::async_write(stream, response, use_tuple);
    co_return ec;
}

// Half-closes, drains what the peer is still sending for a moment, then closes,
// so the peer reads the response rather than a connection reset.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kLingerTimeout);
    std::array<char, 16 * 1024> sink;
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
    }
    stream.socket().close(ignored);
}

asio::awaitable<void> answer_bad_request(beast::tcp_stream& stream, http::status status) {
    HttpResponse response = empty_response(status);
    response.keep_alive(false);
    response.prepare_payload();
    auto written = co_await write_response(stream, response, false);
    if (!written) co_await lingering_close(stream);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
    const std::optional<ConnectionEndpoints> endpoints = connection_endpoints(socket);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);

    while (true) {
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        // The router's limit is enforced by the body stream when a handler reads;
        // Beast's own default limit must never apply.
        parser.body_limit(boost::none);

        stream.expires_after(kHeaderTimeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec) {
            if (starts_with_http2_preface(buffer)) co_return;
            if (ec == http::error::header_limit) {
                co_await answer_bad_request(stream, http::status::request_header_fields_too_large);
            } else if (ec.category() == boost::system::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
                       ec != http::error::partial_message) {
                co_await answer_bad_request(stream, http::status::bad_request);
            }
            co_return;
        }
        const auto& header = parser.get().base();

        ConnectionBody body(stream, buffer, parser, router->body_limit());
        std::optional<HttpResponse> answer;
        try {
            answer = co_await router->serve(header, body, endpoints);
        } catch (const std::exception&) {
            // A handler that throws has broken an invariant; the connection ends
            // with a bare 500 rather than taking the process down.
        }
        HttpResponse response = answer ? std::move(*answer) : empty_response(http::status::internal_server_error);

        const bool keep_alive = answer && parser.keep_alive() && parser.is_done() && !body.failed();
        response.version(header.version());
        response.keep_alive(keep_alive);
        response.prepare_payload();
        auto written = co_await write_response(stream, response, header.method() == http::verb::head);
        if (written) co_return;
        if (!keep_alive) {
            co_await lingering_close(stream);
            co_return;
        }
    }
}

}  // namespace tavrinel
