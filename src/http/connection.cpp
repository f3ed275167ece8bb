#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "http/body_rate.hpp"
#include "http/body_readers.hpp"
#include "http/peer_watch.hpp"

namespace tavrinel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A request body that brings no byte for this long is answered 408, so a client
// that declares a body and never sends it, or stops half-way, holds nothing
// (the header's time-out and the writes' are the connection's options); one
// that comes more slowly than the minimum rate is answered so too (body_rate.hpp).
constexpr std::chrono::seconds kBodyProgressTimeout{10};
// After a response that closes the connection with body bytes still on the way,
// the rest is drained for this long so that closing does not reset the response.
constexpr std::chrono::seconds kLingerTimeout{1};
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A fresh flat_buffer makes Beast read 512 bytes at a time; reserve room first.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// A body is read in pieces that start at the read buffer's size and double, up
// to kLargestBodyRead, each time a read fills what it asked for: a body that
// streams in is read in large pieces (Beast's own reads stop at 64 KiB), which
// saves most of the per-read work of an upload, while one that trickles in
// never makes the connection hold more than what came.
constexpr std::size_t kLargestBodyRead = 1024 * 1024;
// The smallest room for the body bytes handed out at once.
constexpr std::size_t kSmallestPiece = 4 * 1024;

// The largest chunk size taken as framing: a length no file offset can hold is
// a fault in the message, not a body too large.
constexpr std::uint64_t kLargestChunkSize = std::numeric_limits<std::int64_t>::max();

using RequestParser = http::request_parser<http::buffer_body>;
using SlotTicket = ConnectionSlots::Ticket;

// One read of a request body: what came, or timed_out when nothing came within
// `patience`. It reads the socket itself, beside the stream's own time-out,
// which would close the socket before the 408 could be sent.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_body_bytes(
    beast::tcp_stream& stream, asio::mutable_buffer into, std::chrono::steady_clock::duration wait) {
    using namespace asio::experimental::awaitable_operators;
    stream.expires_never();
    asio::steady_timer patience(stream.get_executor(), wait);
    auto read = stream.socket().async_read_some(into, use_tuple);
    // Cancelled when the read completes first: it throws, so it never wins.
    auto expiry = patience.async_wait(asio::use_awaitable);
    auto race = std::move(read) || std::move(expiry);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return std::tuple(boost::system::error_code(asio::error::timed_out), std::size_t{0});
    co_return std::get<0>(std::move(outcome));
}

// The body of the request being served, read from the connection only on
// demand, in chunks, under the router's limit. Beast's parser is fed here
// rather than inside Beast's read operations, so that what it throws (a
// trailer field over 65,535 bytes) stays within this task instead of escaping
// through the event loop. Chunk lines and trailer fields count against what
// the header left of the header limit, however their bytes arrive. While it
// waits for the peer, the connection's slot knows how far the body has come.
// What it holds grows only with what arrives at once: the connection's read
// buffer, and room for the body bytes handed out.
class ConnectionBody final : public BodyStream {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                   std::uint64_t limit, std::size_t header_size, SlotTicket& slot)
        : stream_(stream),
          buffer_(buffer),
          parser_(parser),
          slot_(slot),
          limit_(limit),
          held_back_limit_(kHeaderLimit - std::min(header_size, kHeaderLimit)) {
        // One call to put parses as far as the bytes and the chunk buffer allow.
        parser_.eager(true);
        parser_.on_chunk_header(on_chunk_header_);
    }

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
                slot_.awaiting_peer();
                stream_.expires_after(kBodyProgressTimeout);
                auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
                slot_.working();
                if (ec) co_return fail(Error(ec.message()));
            }
        }
        if (!started_) started_ = Clock::now();
        while (true) {
            boost::system::error_code ec;
            if (buffer_.size() > 0) {
                // The buffered bytes never hold more body bytes than their own number.
                auto& body = parser_.get().body();
                body.data = piece_room(std::min(buffer_.size(), kLargestBodyRead));
                body.size = piece_capacity_;
                std::size_t used = 0;
                try {
                    used = parser_.put(buffer_.data(), ec);
                } catch (const std::length_error&) {
                    co_return refuse(http::status::request_header_fields_too_large, kHeldBackTooLarge);
                }
                buffer_.consume(used);
                if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
                if (ec == http::error::body_limit) co_return fail(Error(std::string(kLengthLimitExceeded)));
                if (ec == http::error::header_limit) {
                    co_return refuse(http::status::request_header_fields_too_large, kHeldBackTooLarge);
                }
                if (ec) co_return fail(Error(ec.message()));
                const std::size_t got = piece_capacity_ - parser_.get().body().size;
                if (got > 0) {
                    received_ += got;
                    if (received_ > limit_) co_return fail(Error(std::string(kLengthLimitExceeded)));
                    co_return std::string_view(piece_.get(), got);
                }
            }
            if (parser_.is_done()) co_return std::string_view{};
            // What is left waits for the end of a chunk line or of the trailer.
            if (buffer_.size() > held_back_limit_) {
                co_return refuse(http::status::request_header_fields_too_large, kHeldBackTooLarge);
            }
            // RFC 9112 section 7.1: chunk lines and trailer fields end in CRLF;
            // Beast would wait for a CR that a bare LF sender never sends.
            if (has_bare_line_feed(buffer_)) co_return fail(Error("bad line ending"));

            // The body has until the time its bytes have earned, and never
            // waits longer than kBodyProgressTimeout for its next byte.
            const Clock::time_point now = Clock::now();
            const Clock::time_point deadline = *started_ + kBodyGrace + earned_by(received_);
            if (now >= deadline) co_return refuse(http::status::request_timeout, kBodyTimedOut);
            const Clock::duration patience = std::min<Clock::duration>(kBodyProgressTimeout, deadline - now);
            const std::size_t want = next_read_size();
            slot_.awaiting_body(*started_, received_);
            auto [read_error, n] = co_await read_body_bytes(stream_, buffer_.prepare(want), patience);
            slot_.working();
            buffer_.commit(n);
            if (n == want) read_size_ = std::min(2 * read_size_, kLargestBodyRead);
            if (read_error == asio::error::timed_out) co_return refuse(http::status::request_timeout, kBodyTimedOut);
            if (read_error == asio::error::eof) {
                parser_.put_eof(ec);
                co_return fail(Error(ec ? ec.message() : read_error.message()));
            }
            if (read_error) co_return fail(Error(read_error.message()));
        }
    }

    bool failed() const { return failure_.has_value(); }
    // The status the connection answers with instead of the handler's, when the
    // request's framing (not its content) was at fault.
    std::optional<http::status> refusal() const { return refusal_; }

    // The message of the refusal, when there is one.
    const std::string& refusal_message() const { return failure_->message(); }

private:
    using Clock = std::chrono::steady_clock;

    // Room for `size` body bytes, grown (never shrunk) in powers of two: the
    // body keeps no more than the most it was handed at once.
    char* piece_room(std::size_t size) {
        if (size > piece_capacity_) {
            piece_capacity_ = std::max(kSmallestPiece, std::bit_ceil(size));
            piece_ = std::make_unique_for_overwrite<char[]>(piece_capacity_);
        }
        return piece_.get();
    }

    // How much to ask the socket for: never past the end of a body of known length.
    std::size_t next_read_size() const {
        std::size_t want = read_size_;
        if (auto remaining = parser_.content_length_remaining(); remaining && *remaining > 0) {
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remaining));
        }
        return want;
    }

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

    Result<std::string_view> refuse(http::status status, std::string_view message) {
        refusal_ = status;
        return fail(Error(std::string(message)));
    }

    static bool has_bare_line_feed(const beast::flat_buffer& buffer) {
        auto data = buffer.data();
        std::string_view held(static_cast<const char*>(data.data()), data.size());
        for (std::size_t i = held.find('\n'); i != std::string_view::npos; i = held.find('\n', i + 1)) {
            if (i == 0 || held[i - 1] != '\r') return true;
        }
        return false;
    }

    // The size of the trailer (its fields and the empty line that ends them)
    // that follows the last-chunk line, whose extensions Beast hands over as a
    // view into the buffer being parsed; 0 when that view lies elsewhere.
    std::size_t trailer_size(std::string_view last_chunk_extensions) const {
        auto data = buffer_.data();
        const char* begin = static_cast<const char*>(data.data());
        const char* end = begin + data.size();
        const char* line_end = last_chunk_extensions.data() + last_chunk_extensions.size();
        if (line_end < begin || line_end > end) return 0;
        std::string_view rest(line_end, static_cast<std::size_t>(end - line_end));
        std::size_t eom = rest.find("\r\n\r\n");
        return eom == std::string_view::npos ? rest.size() : eom + 2;
    }

    // The bytes of the chunk line whose extensions Beast hands over as a view
    // into the buffer being parsed: the size's digits before them, and CRLF.
    std::size_t chunk_line_size(std::string_view extensions) const {
        auto data = buffer_.data();
        const char* begin = static_cast<const char*>(data.data());
        const char* line = extensions.data();
        if (line < begin || line > begin + data.size()) return extensions.size() + 2;
        while (line > begin && std::isxdigit(static_cast<unsigned char>(line[-1]))) --line;
        return static_cast<std::size_t>(extensions.data() - line) + extensions.size() + 2;
    }

    // What the header left of the header limit binds the chunk lines and the
    // trailer, however their bytes arrive: each line on its own, and all of the
    // request's chunk extensions together with its trailer.
    bool held_back_fits(std::string_view extensions, std::size_t trailer) {
        if (chunk_line_size(extensions) > held_back_limit_) return false;
        extensions_ += extensions.size();
        return extensions_ <= held_back_limit_ && trailer <= held_back_limit_ - extensions_;
    }

    // Refuses a chunk as soon as its size line is parsed: one that cannot be a
    // length, or one that would carry the body past the limit; and chunk lines
    // or a trailer past what the header left of the header limit, before Beast
    // stores them (Beast calls this for the last chunk once the whole trailer
    // is buffered).
    struct ChunkHeaderCheck {
        ConnectionBody* body;
        void operator()(std::uint64_t size, std::string_view extensions, boost::system::error_code& ec) {
            const std::size_t trailer = size == 0 ? body->trailer_size(extensions) : 0;
            if (!body->held_back_fits(extensions, trailer)) {
                ec = http::error::header_limit;
            } else if (size > kLargestChunkSize) {
                ec = http::error::bad_chunk;
            } else if (size > body->limit_ || body->declared_ > body->limit_ - size) {
                ec = http::error::body_limit;
            } else {
                body->declared_ += size;
            }
        }
    };

    static constexpr std::string_view kHeldBackTooLarge = "chunk lines or trailer too large";
    static constexpr std::string_view kBodyTimedOut = "request body timed out";

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    SlotTicket& slot_;
    std::uint64_t limit_;
    std::size_t held_back_limit_;
    std::uint64_t received_ = 0;
    std::uint64_t declared_ = 0;  // the sum of the chunk sizes seen so far
    std::size_t extensions_ = 0;  // the bytes of the chunk extensions seen so far
    bool continue_sent_ = false;
    // When the body began to be read: its time at the minimum rate counts from there.
    std::optional<Clock::time_point> started_;
    std::size_t read_size_ = kReadBufferSize;
    std::optional<Error> failure_;
    std::optional<http::status> refusal_;
    ChunkHeaderCheck on_chunk_header_{this};
    // Allocated on the first read: a request without a body keeps none.
    std::unique_ptr<char[]> piece_;
    std::size_t piece_capacity_ = 0;
};

// HTTP/2 is not offered; Beast refuses the preface's version, so it is
// recognised in the bytes read so far.
bool starts_with_http2_preface(const beast::flat_buffer& buffer) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
    auto data = buffer.data();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    return seen.starts_with(kPreface);
}

// Where an answer goes: the stream, how long one write may see no byte taken,
// and the connection's slot, told before every write that the answer waits for
// the peer (the write before it has just moved).
struct AnswerWire {
    beast::tcp_stream& stream;
    std::chrono::milliseconds patience;
    SlotTicket& slot;

    void before_write() const {
        slot.awaiting_peer();
        stream.expires_after(patience);
    }
};

// A large answer to a slow reader may take long as a whole, so each write
// gets `patience` of its own: only a peer that takes no byte for that long is
// given up on.
asio::awaitable<boost::system::error_code> write_response(AnswerWire wire, HttpResponse& response, bool head_only) {
    http::response_serializer<http::string_body> serializer{response};
    serializer.split(head_only);
    while (head_only ? !serializer.is_header_done() : !serializer.is_done()) {
        wire.before_write();
        auto [ec, n] = co_await http::async_write_some(wire.stream, serializer, use_tuple);
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> write_bytes(AnswerWire wire, asio::const_buffer bytes) {
    while (bytes.size() > 0) {
        wire.before_write();
        auto [ec, n] = co_await wire.stream.async_write_some(bytes, use_tuple);
        if (ec) co_return ec;
        bytes += n;
    }
    co_return boost::system::error_code{};
}

// Half-closes, drains what the peer is still sending for a moment, then closes,
// so the peer reads the response rather than a connection reset.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream, SlotTicket& slot) {
    boost::system::error_code ignored;
    slot.awaiting_peer();
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kLingerTimeout);
    std::array<char, 16 * 1024> sink;
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
    }
    stream.socket().close(ignored);
}

// The client side of one request as its handler sees it: the watch for the
// client going away, and a streamed body the handler may leave for sending.
class SessionClient final : public ClientConnection {
public:
    SessionClient(tcp::socket& socket, const std::optional<ConnectionEndpoints>& endpoints)
        : socket_(socket), endpoints_(endpoints) {}

    asio::awaitable<void> closed() override {
        // GCC 12 miscompiles a co_await inside an if condition: await into a name.
        const bool went = co_await wait_for_peer_gone(socket_);
        // Cancelled: never complete as if the client had gone.
        if (!went) throw boost::system::system_error(asio::error::operation_aborted);
        gone_ = true;
    }
    bool client_gone() const override { return gone_; }

    void stream_body(std::unique_ptr<BodyStream> body, std::uint64_t length) override {
        streamed_ = std::move(body);
        streamed_length_ = length;
    }
    BodyStream* streamed() const { return streamed_.get(); }
    std::uint64_t streamed_length() const { return streamed_length_; }
    const std::optional<ConnectionEndpoints>& endpoints() const override { return endpoints_; }

private:
    tcp::socket& socket_;
    const std::optional<ConnectionEndpoints>& endpoints_;
    bool gone_ = false;
    std::unique_ptr<BodyStream> streamed_;
    std::uint64_t streamed_length_ = 0;
};

// Sends exactly `length` bytes of `body`; false when the body fails, ends early
// or runs long, or the write fails: the connection must then close, since the
// response can no longer be framed right. While a piece is read (from a file,
// say) the engine works, not the peer.
asio::awaitable<bool> write_streamed_body(AnswerWire wire, BodyStream& body, std::uint64_t length) {
    std::uint64_t sent = 0;
    while (sent < length) {
        wire.slot.working();
        Result<std::string_view> piece = co_await body.read_some();
        if (!piece.ok() || piece->empty() || piece->size() > length - sent) co_return false;
        const auto ec = co_await write_bytes(wire, asio::buffer(piece->data(), piece->size()));
        if (ec) co_return false;
        sent += piece->size();
    }
    co_return true;
}

// RFC 9112 section 2.2: empty lines before a request line are ignored. Takes
// them from the buffer, reading as long as nothing else has come; fails with
// the read's error (end of stream included), or header_limit when the empty
// lines alone pass the header limit.
asio::awaitable<boost::system::error_code> skip_empty_lines(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    std::size_t skipped = 0;
    while (true) {
        auto data = buffer.data();
        std::string_view seen(static_cast<const char*>(data.data()), data.size());
        std::size_t n = 0;
        while (n < seen.size()) {
            if (seen[n] == '\n') {
                n += 1;
            } else if (seen[n] == '\r' && n + 1 < seen.size() && seen[n + 1] == '\n') {
                n += 2;
            } else {
                break;
            }
        }
        buffer.consume(n);
        skipped += n;
        seen.remove_prefix(n);
        if (skipped > kHeaderLimit) co_return http::error::header_limit;
        // A lone "\r" may be the first half of one more empty line.
        if (!seen.empty() && seen != "\r") co_return boost::system::error_code{};
        auto [ec, got] = co_await stream.async_read_some(buffer.prepare(kReadBufferSize), use_tuple);
        buffer.commit(got);
        if (ec) co_return ec;
    }
}

// RFC 9112 section 6.1: the only transfer coding served is a lone "chunked"
// (several Transfer-Encoding lines form one list; empty list elements do not
// count). Anything else leaves the body's length unknown, so it must never be read.
bool has_unsupported_transfer_coding(const HttpHeader& header) {
    bool present = false;
    std::size_t codings = 0;
    bool chunked_only = true;
    const auto fields = header.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        present = true;
        std::string_view list = field->value();
        while (!list.empty()) {
            std::size_t comma = list.find(',');
            std::string_view element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            const auto first = element.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            element = element.substr(first, element.find_last_not_of(" \t") - first + 1);
            ++codings;
            if (!beast::iequals(element, "chunked")) chunked_only = false;
        }
    }
    return present && !(codings == 1 && chunked_only);
}

asio::awaitable<void> answer_bad_request(AnswerWire wire, http::status status) {
    HttpResponse response = empty_response(status);
    response.keep_alive(false);
    response.prepare_payload();
    auto written = co_await write_response(wire, response, false);
    if (!written) co_await lingering_close(wire.stream, wire.slot);
}

}  // namespace

// The requests of one connection, in order. `unanswered` is true from a
// request's header until its answer starts going out. `slot` learns what the
// connection waits for as it goes.
asio::awaitable<void> serve_requests(beast::tcp_stream& stream, const std::shared_ptr<const Router>& router,
                                     const std::optional<ConnectionEndpoints>& endpoints, bool& unanswered,
                                     const ConnectionOptions& options, SlotTicket& slot) {
    const AnswerWire wire{stream, options.write_timeout, slot};
    beast::flat_buffer buffer;
    buffer.reserve(kReadBufferSize);

    while (true) {
        unanswered = false;
        slot.awaiting_request();
        // A request with a large trailer or pipelined burst may have grown the
        // buffer; an idle connection keeps no more than a fresh one.
        if (buffer.capacity() > 2 * kReadBufferSize) {
            beast::flat_buffer fresh;
            fresh.reserve(std::max(kReadBufferSize, buffer.size()));
            fresh.commit(asio::buffer_copy(fresh.prepare(buffer.size()), buffer.data()));
            buffer = std::move(fresh);
        }
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        // The router's limit is enforced by the body stream when a handler reads;
        // Beast's own default limit must never apply.
        parser.body_limit(boost::none);

        stream.expires_after(options.header_timeout);
        const boost::system::error_code skipped = co_await skip_empty_lines(stream, buffer);
        if (skipped) {
            if (skipped == http::error::header_limit) {
                co_await answer_bad_request(wire, http::status::request_header_fields_too_large);
            }
            co_return;
        }
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec) {
            if (starts_with_http2_preface(buffer)) co_return;
            if (ec == http::error::header_limit) {
                co_await answer_bad_request(wire, http::status::request_header_fields_too_large);
            } else if (ec.category() == boost::system::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
                       ec != http::error::partial_message) {
                co_await answer_bad_request(wire, http::status::bad_request);
            }
            co_return;
        }
        unanswered = true;
        slot.working();
        const auto& header = parser.get().base();
        if (has_unsupported_transfer_coding(header)) {
            co_await answer_bad_request(wire, http::status::not_implemented);
            co_return;
        }

        ConnectionBody body(stream, buffer, parser, router->body_limit(), n, slot);
        SessionClient client(stream.socket(), endpoints);
        std::optional<HttpResponse> answer;
        try {
            answer = co_await router->serve(header, body, &client);
        } catch (const std::exception&) {
            // A handler that throws has broken an invariant; the connection ends
            // with a bare 500 rather than taking the process down.
        }
        // Nobody is left to read an answer: the work it waited for was cancelled.
        if (client.client_gone()) co_return;
        // A fault in the body's framing is the connection's to answer, whatever
        // the handler made of the failed read.
        if (body.refusal()) answer = text_response(*body.refusal(), body.refusal_message());
        HttpResponse response = answer ? std::move(*answer) : empty_response(http::status::internal_server_error);
        BodyStream* streamed = answer && !body.refusal() ? client.streamed() : nullptr;

        // RFC 9112 section 6.1: Transfer-Encoding in an HTTP/1.0 request is
        // faulty framing; the request is answered, the connection then closed.
        const bool faulty_framing = header.version() < 11 && header.count(http::field::transfer_encoding) > 0;
        const bool keep_alive = answer && parser.keep_alive() && parser.is_done() && !body.failed() && !faulty_framing;
        const bool head_only = header.method() == http::verb::head;
        unanswered = false;
        response.version(header.version());
        response.keep_alive(keep_alive);
        if (streamed) {
            response.body().clear();
            response.content_length(client.streamed_length());
        } else {
            response.prepare_payload();
        }
        auto written = co_await write_response(wire, response, head_only || streamed);
        if (written) co_return;
        if (streamed && !head_only) {
            const bool complete = co_await write_streamed_body(wire, *streamed, client.streamed_length());
            if (!complete) co_return;
        }
        if (!keep_alive) {
            co_await lingering_close(stream, slot);
            co_return;
        }
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ConnectionOptions options) {
    const std::optional<ConnectionEndpoints> endpoints = connection_endpoints(socket);
    beast::tcp_stream stream(std::move(socket));
    // Declared after the stream: the slot is given back, and a displacement
    // can no longer reach the socket, before the socket closes.
    SlotTicket slot = std::move(options.slot);
    std::optional<Displacement::Attached> displaceable;
    if (options.displacement) displaceable.emplace(*options.displacement, stream.socket());
    bool unanswered = false;
    bool broken = false;
    // Nothing thrown below may leave this task: it would escape the event loop,
    // leave the client without an answer, and skip the clean-up of every frame
    // still suspended. Unwinding here runs that clean-up (an upload's staged
    // file is removed), then the request in hand still gets its 500.
    try {
        co_await serve_requests(stream, router, endpoints, unanswered, options, slot);
    } catch (...) {
        broken = true;
    }
    if (!broken) co_return;
    try {
        if (unanswered) {
            // Named first: GCC 12 destroys an aggregate built inside a co_await twice.
            const AnswerWire wire{stream, options.write_timeout, slot};
            co_await answer_bad_request(wire, http::status::internal_server_error);
        }
    } catch (...) {
    }
    slot = SlotTicket();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

}  // namespace tavrinel
