// Watching a TCP connection for its peer going away without reading from it:
// the bytes already sent (a pipelined next request, say) stay where they are.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrinel {

// True when the peer of the connected socket `fd` has shut down its sending side
// or the connection has failed (reset, error). Looks without waiting or reading.
bool peer_has_gone(int fd);

// Completes with true once the peer has gone (as peer_has_gone says), with false
// when cancelled first. Waits for the socket to become readable, then looks; a
// socket that is readable because data is waiting is looked at again on its next
// readiness, at most every 100 ms.
boost::asio::awaitable<bool> wait_for_peer_gone(boost::asio::ip::tcp::socket& socket);

}  // namespace tavrinel
