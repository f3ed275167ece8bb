// Noticing that a connection's client has gone, over real loopback TCP, without
// taking any byte the client sent.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "http/peer_watch.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A real loopback TCP pair on one io_context, so the tests see actual kernel socket state and not
// a mock.
struct Connection {
    asio::io_context io;
    tcp::socket client{io};
    tcp::socket server{io};
    Connection() {
        // Port 0 lets the kernel pick a free port; the acceptor lives only for the constructor,
        // because each test needs just one accepted connection.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The synchronous connect completes against the listen backlog before accept is called, so
        // no `io.run` is needed here.
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
    }
    int fd() { return server.native_handle(); }
    // The bytes waiting on the server side, looked at without taking them.
    std::string waiting() {
        char buffer[64];
        // MSG_PEEK leaves the bytes queued so later checks still see them. MSG_DONTWAIT makes an
        // empty queue fail at once instead of blocking, and that failure becomes an empty string.
        // At most 64 bytes are seen, which is enough for every request written here.
        ssize_t n = ::recv(fd(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// Polls `condition` until it holds or 10 s have passed.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(PeerHasGone, LooksWithoutTakingWhatTheClientSent) {
    Connection c;
    EXPECT_FALSE(peer_has_gone(c.fd()));

    asio::write(c.client, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    // "GET / HTTP/1.1\r\n" is 14 characters plus CRLF, so 16 bytes. Waiting for all of them means
    // the next check runs with data really readable instead of racing the write.
    ASSERT_TRUE(eventually([&] { return c.waiting().size() == 16; }));
    EXPECT_FALSE(peer_has_gone(c.fd())) << "a pipelined request is no sign of leaving";

    // Shutting down its sending side is leaving, even with bytes still unread.
    c.client.shutdown(tcp::socket::shutdown_send);
    // The FIN arrives asynchronously, so the check is polled rather than made once.
    EXPECT_TRUE(eventually([&] { return peer_has_gone(c.fd()); }));
    // The request is still queued, so looking for the close consumed none of it.
    EXPECT_EQ(c.waiting(), "GET / HTTP/1.1\r\n");
}

TEST(PeerHasGone, ClosedAndResetConnections) {
    {
        Connection closed;
        closed.client.close();
        EXPECT_TRUE(eventually([&] { return peer_has_gone(closed.fd()); }));
    }
    {
        Connection reset;
        // Linger on with a zero timeout makes close send a reset instead of a FIN.
        reset.client.set_option(asio::socket_base::linger(true, 0));
        asio::write(reset.client, asio::buffer(std::string("x")));
        reset.client.close();  // linger 0: a reset instead of an orderly close
        EXPECT_TRUE(eventually([&] { return peer_has_gone(reset.fd()); }));
    }
}

TEST(WaitForPeerGone, CompletesWhenTheClientLeavesAndNotBefore) {
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "with a pipelined request waiting" : "with nothing waiting");
        Connection c;
        if (pipelined) {
            asio::write(c.client, asio::buffer(std::string("GET /next HTTP/1.1\r\n\r\n")));
            ASSERT_TRUE(eventually([&] { return !c.waiting().empty(); }));
        }
        // With use_future the coroutine's result lands in a std::future, but the coroutine only
        // advances while `io` runs.
        auto gone = asio::co_spawn(c.io, wait_for_peer_gone(c.server), asio::use_future);
        // Still waiting after a while: readable bytes alone do not count.
        c.io.run_for(300ms);
        // A zero wait_for polls the future without blocking.
        ASSERT_EQ(gone.wait_for(0s), std::future_status::timeout);
        c.client.shutdown(tcp::socket::shutdown_send);
        // Clears any stopped state from the previous run_for, which would otherwise make the next
        // run return at once.
        c.io.restart();
        c.io.run_for(10s);
        ASSERT_EQ(gone.wait_for(0s), std::future_status::ready);
        // True marks the client's departure, as opposed to the false of a cancelled wait.
        EXPECT_TRUE(gone.get());
        if (pipelined) {
            // The pipelined request survives the wait unconsumed.
            EXPECT_EQ(c.waiting(), "GET /next HTTP/1.1\r\n\r\n");
        }
    }
}

TEST(WaitForPeerGone, CancelledItCompletesWithFalse) {
    Connection c;
    asio::cancellation_signal cancel;
    // The cancellation slot ties the signal to the coroutine's cancellation state.
    auto gone = asio::co_spawn(c.io, wait_for_peer_gone(c.server),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    asio::steady_timer later(c.io, 50ms);
    // Cancels 50 ms in, while the client is still connected, so only cancellation can end the
    // wait.
    later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    c.io.run_for(10s);
    ASSERT_EQ(gone.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(gone.get());
}

}  // namespace
}  // namespace tavrinel
