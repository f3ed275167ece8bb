#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/blocking.hpp"
#include "common/freed_memory.hpp"
#include "http/connection.hpp"

namespace tavrinel {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kBacklog = 128;
constexpr std::chrono::seconds kAcceptRetryDelay{1};
// How often the listener looks whether a burst of connections has ended.
constexpr std::chrono::seconds kBurstCheckInterval{2};

// Closes a raw descriptor unless released to an Asio object.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// The soft limit as the runtime left it (raised to the hard limit at start).
std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

bool retry_at_once(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED || err == ECONNRESET ||
           err == ECONNABORTED;
}

}  // namespace

Listener::Listener(asio::io_context& io, tcp::acceptor acceptor, std::uint16_t port)
    : io_(io),
      acceptor_(std::move(acceptor)),
      port_(port),
      slots_(std::make_shared<ConnectionSlots>(connection_limit_for(descriptor_limit()))),
      write_timeout_(ConnectionOptions{}.write_timeout) {}

Result<std::unique_ptr<Listener>> Listener::bind(asio::io_context& io, std::uint16_t port) {
    FdGuard fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (fd.fd < 0) return Error::last_os();
    int on = 1;
    if (::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Error::last_os();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Error::last_os();
    if (::listen(fd.fd, kBacklog) != 0) return Error::last_os();
    socklen_t length = sizeof address;
    if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return Error::last_os();

    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.assign(tcp::v4(), fd.fd, ec);
    if (ec) return Error::os(ec.value());
    fd.release();
    acceptor.non_blocking(true, ec);
    return std::make_unique<Listener>(io, std::move(acceptor), ntohs(address.sin_port));
}

asio::awaitable<Status> Listener::serve(std::shared_ptr<const Router> router, asio::thread_pool* blocking) {
    using namespace asio::experimental::awaitable_operators;
    // The second never ends but by being cancelled, which it answers by throwing.
    auto outcome = co_await (accept_connections(std::move(router)) || release_memory_after_bursts(blocking));
    co_return std::get<0>(std::move(outcome));
}

asio::awaitable<void> Listener::release_memory_after_bursts(asio::thread_pool* pool) {
    asio::steady_timer timer(acceptor_.get_executor());
    while (true) {
        timer.expires_after(kBurstCheckInterval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!slots_->burst_ended()) continue;
        if (pool == nullptr) {
            release_freed_memory();
            continue;
        }
        auto release = []() -> Status {
            release_freed_memory();
            return {};
        };
        (void)co_await run_blocking(*pool, std::move(release));
    }
}

asio::awaitable<Status> Listener::accept_connections(std::shared_ptr<const Router> router) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer delay(acceptor_.get_executor());
    // Connections that came in a burst are taken one after another without
    // waiting in between, so the backlog empties fast and a new client's
    // connection is not dropped behind a flood; every so often the loop still
    // goes through the reactor to let other work on this thread run.
    constexpr int kAcceptsPerWait = 64;
    int accepts_left = 0;
    while (true) {
        boost::system::error_code wait_error;
        if (accepts_left == 0) {
            auto [waited] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
            if (waited == asio::error::operation_aborted) co_return Error("listener stopped");
            wait_error = waited;
            accepts_left = kAcceptsPerWait;
        }
        int fd = -1;
        int err = 0;
        if (wait_error) {
            err = wait_error.value();
        } else {
            // accept4 gives the connection close-on-exec atomically, so a worker
            // process started at the same moment can never inherit it.
            fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) err = errno;
        }
        if (fd < 0) {
            accepts_left = 0;
            if (retry_at_once(err)) continue;
            delay.expires_after(kAcceptRetryDelay);
            auto [timer_error] = co_await delay.async_wait(use_tuple);
            if (timer_error == asio::error::operation_aborted) co_return Error("listener stopped");
            continue;
        }
        --accepts_left;
        FdGuard guard{fd};
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        tcp::socket socket(asio::make_strand(io_));
        boost::system::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) continue;
        guard.release();
        // Displacing only shuts the socket down: the connection's own task sees
        // the end and closes it; its slot has already gone to the newcomer.
        auto displacement = std::make_shared<Displacement>(socket.get_executor());
        auto displace = [displacement] { displacement->request(); };
        std::optional<ConnectionSlots::Ticket> slot = slots_->admit(std::move(displace));
        // No connection may make room: this one is refused (closed unanswered).
        if (!slot) continue;
        ConnectionOptions options;
        options.write_timeout = write_timeout_;
        options.slot = std::move(*slot);
        options.displacement = std::move(displacement);
        asio::co_spawn(socket.get_executor(), serve_connection(std::move(socket), router, std::move(options)),
                       asio::detached);
    }
}

asio::awaitable<Status> serve_both(Listener& ui, std::shared_ptr<const Router> ui_router, Listener& mcp,
                                   std::shared_ptr<const Router> mcp_router, asio::thread_pool* blocking) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first ends both: the other accept loop is cancelled.
    auto result = co_await (ui.serve(std::move(ui_router), blocking) || mcp.serve(std::move(mcp_router), blocking));
    co_return std::visit([](Status& status) { return std::move(status); }, result);
}

}  // namespace tavrinel
