// One HTTP/1.x connection: requests are read header first, run through the
// router (guard first), and answered in order; the body is read only when the
// handler asks for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "http/connection_slots.hpp"
#include "http/displacement.hpp"
#include "http/router.hpp"

namespace tavrinel {

struct ConnectionOptions {
    // A request's header must have come whole this long after the connection
    // began to wait for it (idle time between kept-alive requests included):
    // a slow or silent client gets no more time than that.
    std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
    // A write that the peer takes no byte of for this long ends the connection,
    // so a client that stops reading an answer does not hold it for ever.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // The listener's slot for this connection (none when its listener does not
    // bound them), and how the listener ends it when it displaces it.
    ConnectionSlots::Ticket slot;
    std::shared_ptr<Displacement> displacement;
};

// Serves the connection until the peer closes it, an I/O error or time-out
// ends it, or a response cannot keep it open (HTTP/1.0 without keep-alive,
// "Connection: close", a body the handler left unread), or its listener
// displaces it. A request body that brings no byte for 10 seconds is answered
// 408 and the connection closed. A connection that opens with the HTTP/2
// preface is closed unanswered.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              ConnectionOptions options = {});

}  // namespace tavrinel
