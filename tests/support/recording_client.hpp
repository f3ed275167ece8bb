// The client side of one request for tests that call handlers or a router
// without a connection: the client never goes away, has no known ends, and
// keeps the body a handler streams, to be read back; and the empty body of a
// request without one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_connection.hpp"

namespace tavrinel::test_support {

class RecordingClient final : public ClientConnection {
public:
    // Completes only by being cancelled (which throws, as the real one does).
    boost::asio::awaitable<void> closed() override {
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        co_await never.async_wait(boost::asio::use_awaitable);
    }
    bool client_gone() const override { return false; }
    void stream_body(std::unique_ptr<BodyStream> body, std::uint64_t length) override {
        streamed_ = std::move(body);
        streamed_length_ = length;
    }
    const std::optional<ConnectionEndpoints>& endpoints() const override { return endpoints_; }

    bool streamed() const { return streamed_ != nullptr; }
    std::uint64_t streamed_length() const { return streamed_length_; }

    // The streamed body's pieces, read to its end. The views are the body's
    // own: they stay valid only for bodies that keep their pieces in place
    // (the assets' do).
    boost::asio::awaitable<std::vector<std::string_view>> pieces() {
        std::vector<std::string_view> out;
        while (streamed_) {
            Result<std::string_view> piece = co_await streamed_->read_some();
            if (!piece.ok() || piece->empty()) break;
            out.push_back(*piece);
        }
        co_return out;
    }

private:
    std::optional<ConnectionEndpoints> endpoints_;
    std::unique_ptr<BodyStream> streamed_;
    std::uint64_t streamed_length_ = 0;
};

// The body of a request that has none.
class NoBody final : public BodyStream {
public:
    boost::asio::awaitable<Result<std::string_view>> read_some() override { co_return std::string_view{}; }
};

// The pieces joined.
inline std::string joined(const std::vector<std::string_view>& pieces) {
    std::string out;
    for (std::string_view piece : pieces) out += piece;
    return out;
}

// True when `piece` lies inside `bytes` (it was not copied from them).
inline bool lies_within(std::string_view piece, std::string_view bytes) {
    return piece.data() >= bytes.data() && piece.data() + piece.size() <= bytes.data() + bytes.size();
}

}  // namespace tavrinel::test_support
