#include "http/peer_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>

namespace tavrinel {

namespace {

namespace asio = boost::asio;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// While bytes wait unread the socket stays readable; look again this often.
constexpr std::chrono::milliseconds kRecheckPause{100};

#ifdef POLLRDHUP
constexpr short kPeerShutdown = POLLRDHUP;
#else
constexpr short kPeerShutdown = 0;
#endif

}  // namespace

bool peer_has_gone(int fd) {
    pollfd watched{fd, static_cast<short>(POLLIN | kPeerShutdown), 0};
    if (::poll(&watched, 1, 0) <= 0) return false;
    if (watched.revents & (POLLERR | POLLHUP | POLLNVAL | kPeerShutdown)) return true;
    if (!(watched.revents & POLLIN)) return false;
    // Without a shutdown flag, end of stream shows as a readable socket with
    // nothing to read. Peeking leaves any waiting bytes in place.
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return false;
}

asio::awaitable<bool> wait_for_peer_gone(asio::ip::tcp::socket& socket) {
    // Checked before every wait: a cancelled coroutine that awaits again throws.
    auto state = co_await asio::this_coro::cancellation_state;
    auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };
    asio::steady_timer pause(socket.get_executor());
    for (;;) {
        // Asio re-arms the descriptor for each wait, so a shutdown or reset that
        // came before the wait completes it at once.
        auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kAsTuple);
        if (cancelled()) co_return false;
        if (ec) co_return ec != asio::error::operation_aborted;
        if (peer_has_gone(socket.native_handle())) co_return true;
        pause.expires_after(kRecheckPause);
        co_await pause.async_wait(kAsTuple);
        if (cancelled()) co_return false;
    }
}

}  // namespace tavrinel
