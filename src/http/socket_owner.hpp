// Who owns the other end of a TCP connection that was made on this machine.
//
// The kernel knows the user of every socket. For an accepted connection it is
// asked through NETLINK_SOCK_DIAG for the one TCP socket whose local end is the
// connection's remote end and whose remote end is the connection's local end
// (inet_diag_req_v2 with both addresses and ports; no dump, no guessing), and
// the reply's idiag_uid is that socket's owner. IPv4 and IPv6 alike, the
// IPv4-mapped IPv6 form counting as IPv4. Linux only.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace tavrinel {

// The two ends of one connection as this process sees them.
struct ConnectionEndpoints {
    boost::asio::ip::tcp::endpoint local;   // this process's socket
    boost::asio::ip::tcp::endpoint remote;  // the peer's socket
};

// The ends of a connected socket; nothing when either cannot be read (for
// instance, the peer has already reset the connection).
std::optional<ConnectionEndpoints> connection_endpoints(const boost::asio::ip::tcp::socket& socket);

inline constexpr std::string_view kSocketLookupFailed = "cannot ask the kernel who owns the connecting socket";
inline constexpr std::string_view kPeerSocketGone = "the connecting socket no longer exists";

// The user id that owns the peer's socket of `connection`. Fails with
// kPeerSocketGone when no socket matches exactly or the one that matches is no
// longer open in any process (closed, orphaned or a time-wait remnant, which the
// kernel reports as owned by root), and with kSocketLookupFailed (the system's
// error as its cause) when the kernel cannot be asked. A peer on another host
// has no socket here and so is never found.
Result<uid_t> peer_socket_owner(const ConnectionEndpoints& connection);

}  // namespace tavrinel
