// A loopback TCP listener: bound on 127.0.0.1 with SO_REUSEADDR, a backlog of
// 128 and close-on-exec sockets (worker processes must not inherit them), and
// its accept loop handing every connection to a task of its own. It keeps at
// most a bounded number of connections, sized from the process's descriptor
// limit; when they are all taken, a newcomer displaces the connection that has
// gone longest without progress (see ConnectionSlots).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "http/connection_slots.hpp"
#include "http/router.hpp"

namespace tavrinel {

class Listener {
public:
    // Binds 127.0.0.1:`port` (0 picks a free port); the failure is the
    // operating system's message, "<description> (os error N)".
    static Result<std::unique_ptr<Listener>> bind(boost::asio::io_context& io, std::uint16_t port);

    // The port actually bound.
    std::uint16_t port() const { return port_; }

    // How long a write may see no byte taken before the connection is given up.
    void set_write_timeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }

    // Accepts forever, serving each connection on its own strand. Refused, reset
    // and aborted connections are retried at once, any other accept failure
    // after 1 second; it ends only when cancelled. Once a burst of connections
    // has ended, the memory they freed goes back to the system (the walk runs on
    // `blocking` when given, the pool for blocking work).
    boost::asio::awaitable<Status> serve(std::shared_ptr<const Router> router,
                                         boost::asio::thread_pool* blocking = nullptr);

    Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port);

private:
    boost::asio::awaitable<Status> accept_connections(std::shared_ptr<const Router> router);
    // On `pool` when there is one; ends only when cancelled (by throwing).
    boost::asio::awaitable<void> release_memory_after_bursts(boost::asio::thread_pool* pool);

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::shared_ptr<ConnectionSlots> slots_;
    std::chrono::milliseconds write_timeout_;
};

// Serves both listeners until one of them fails, and returns that failure.
boost::asio::awaitable<Status> serve_both(Listener& ui, std::shared_ptr<const Router> ui_router, Listener& mcp,
                                          std::shared_ptr<const Router> mcp_router,
                                          boost::asio::thread_pool* blocking);

}  // namespace tavrinel
