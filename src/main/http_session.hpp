// One HTTP/1.x connection: requests are read header first, run through the
// router (guard first), and answered in order; the body is read only when the
// handler asks for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "main/router.hpp"

namespace tavrinel {

// Serves the connection until the peer closes it, an I/O error or time-out
// ends it, or a response cannot keep it open (HTTP/1.0 without keep-alive,
// "Connection: close", a body the handler left unread). A connection that
// opens with the HTTP/2 preface is closed unanswered.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

}  // namespace tavrinel
