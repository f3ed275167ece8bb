/*
 * Finds which user owns the socket at the other end of a local TCP connection by asking the
 * kernel's sock_diag netlink interface. connection_endpoints records both ends of a connected
 * socket. peer_socket_owner reduces both addresses to plain form, builds one exact inet_diag
 * request with the peer's end as source and ours as destination, sends it on a one-off netlink
 * socket and reads the reply without waiting. A uid comes back only when a reply names exactly
 * that connection and a socket that a process still holds; otherwise the result is kPeerSocketGone
 * or a lookup error carrying an OS error number.
 */
#include "http/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrinel {

namespace {

namespace ip = boost::asio::ip;

// The netlink socket of one lookup, closed on scope exit.
class NetlinkSocket {
public:
    // A failed socket call leaves fd_ negative, and errno still holds its cause for is_open's
    // caller to report.
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

// The OS error number is kept, with kSocketLookupFailed as context, so callers can tell a failed
// lookup apart from a vanished peer.
Error lookup_failed(int errnum) { return Error::os(errnum).context(std::string(kSocketLookupFailed)); }

// A v4-mapped IPv6 address is the IPv4 address it maps.
ip::address plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// Zeroing first means an IPv4 address fills only the first word and the other three stay zero.
void write_address(const ip::address& address, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    }
}

ip::address read_address(std::uint8_t family, const __be32 (&words)[4]) {
    if (family == AF_INET) {
        ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), words, bytes.size());
        return plain(ip::address_v4(bytes));
    }
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return plain(ip::address_v6(bytes));
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The peer's socket has the connection's remote end as its source and the
// connection's local end as its destination.
DiagRequest exact_request(const ip::address& peer_address, std::uint16_t peer_port, const ip::address& our_address,
                          std::uint16_t our_port) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = peer_address.is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Every bit set, so a connection in any TCP state matches.
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(peer_port);
    request.body.id.idiag_dport = htons(our_port);
    write_address(peer_address, request.body.id.idiag_src);
    write_address(our_address, request.body.id.idiag_dst);
    // No cookie is known, so the match rests on addresses and ports alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

}  // namespace

// Empty when either end cannot be read, for example on a socket that is no longer connected.
std::optional<ConnectionEndpoints> connection_endpoints(const ip::tcp::socket& socket) {
    boost::system::error_code local_error;
    boost::system::error_code remote_error;
    ConnectionEndpoints endpoints{socket.local_endpoint(local_error), socket.remote_endpoint(remote_error)};
    if (local_error || remote_error) return std::nullopt;
    return endpoints;
}

Result<uid_t> peer_socket_owner(const ConnectionEndpoints& connection) {
    const ip::address peer_address = plain(connection.remote.address());
    const ip::address our_address = plain(connection.local.address());
    // One request carries one family, so a connection with one IPv4 end and one IPv6 end cannot be
    // looked up and is reported as gone.
    if (peer_address.is_v4() != our_address.is_v4()) return Error(std::string(kPeerSocketGone));

    NetlinkSocket netlink;
    if (!netlink.is_open()) return lookup_failed(errno);

    const DiagRequest request =
        exact_request(peer_address, connection.remote.port(), our_address, connection.local.port());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A short send counts as a failure as well.
    if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return lookup_failed(errno);

    // The kernel answers an exact request while it handles the send, so the
    // reply is already queued: reading without waiting never blocks the caller.
    alignas(nlmsghdr) std::array<char, 8192> reply;
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t got = ::recvfrom(netlink.get(), reply.data(), reply.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (got < 0) return lookup_failed(errno);
    // Only the kernel (port 0) answers for itself.
    if (sender.nl_pid != 0) return lookup_failed(EPROTO);

    // NLMSG_OK and NLMSG_NEXT take an int length and count it down as they walk the messages.
    int length = static_cast<int>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        // Messages for any other sequence number are not answers to this request.
        if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return lookup_failed(EPROTO);
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            // ENOENT is the kernel saying that no socket has these ends.
            if (failure->error == -ENOENT) return Error(std::string(kPeerSocketGone));
            // The kernel reports errors negated: -EACCES becomes EACCES. A zero or positive value
            // is not a usable errno, so it becomes EPROTO.
            return lookup_failed(failure->error < 0 ? -failure->error : EPROTO);
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        // The message must be long enough to hold an inet_diag_msg before any of its fields are
        // read.
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return lookup_failed(EPROTO);
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The kernel falls back to a listening socket when no connection
        // matches; only the exact connection counts.
        const bool same_ends = ntohs(found->id.idiag_sport) == connection.remote.port() &&
                               ntohs(found->id.idiag_dport) == connection.local.port() &&
                               read_address(found->idiag_family, found->id.idiag_src) == peer_address &&
                               read_address(found->idiag_family, found->id.idiag_dst) == our_address;
        // A socket that no process holds any more has no inode; a time-wait
        // remnant also reports uid 0, which must never pass for root.
        if (!same_ends || found->idiag_inode == 0) return Error(std::string(kPeerSocketGone));
        return static_cast<uid_t>(found->idiag_uid);
    }
    // A reply with no answer to this request is treated as a protocol error.
    return lookup_failed(EPROTO);
}

}  // namespace tavrinel
