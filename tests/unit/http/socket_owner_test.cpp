// The socket-owner lookup on connections the test makes itself: a live peer is
// found with this process's user; a peer that has closed, lingers in time-wait,
// is only a listener or never existed is a failure, never an owner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "http/socket_owner.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One accepted loopback connection: `client` is the peer, `server` our end.
struct Connection {
    explicit Connection(asio::io_context& io, const asio::ip::address& loopback)
        : acceptor(io, tcp::endpoint(loopback, 0)), client(io), server(io) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    ConnectionEndpoints endpoints() const {
        auto ends = connection_endpoints(server);
        EXPECT_TRUE(ends.has_value());
        return ends.value_or(ConnectionEndpoints{});
    }
    tcp::acceptor acceptor;
    tcp::socket client;
    tcp::socket server;
};

// True when `port` is the local port of an IPv4 socket in TIME_WAIT (state 06).
bool in_time_wait(unsigned short port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string sl, local, remote, state;
    std::getline(table, sl);
    while (table >> sl >> local >> remote >> state) {
        if (local.ends_with(wanted) && state == "06") return true;
        std::getline(table, sl);
    }
    return false;
}

bool wait_for(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(PeerSocketOwner, FindsThisProcessUserOnLiveLoopbackConnections) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        asio::io_context io;
        const auto address = asio::ip::make_address(loopback);
        std::unique_ptr<Connection> connection;
        try {
            connection = std::make_unique<Connection>(io, address);
        } catch (const boost::system::system_error& e) {
            if (address.is_v6()) {
                std::printf("skipping %s: %s\n", loopback, e.what());
                continue;
            }
            throw;
        }
        const ConnectionEndpoints ends = connection->endpoints();
        auto owner = peer_socket_owner(ends);
        ASSERT_TRUE(owner.ok()) << loopback << ": " << owner.error().message();
        EXPECT_EQ(*owner, ::geteuid()) << loopback;
        // The v4-mapped IPv6 form names the same IPv4 connection.
        if (address.is_v4()) {
            const auto mapped = [](const tcp::endpoint& e) {
                return tcp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, e.address().to_v4()), e.port());
            };
            auto again = peer_socket_owner({mapped(ends.local), mapped(ends.remote)});
            ASSERT_TRUE(again.ok()) << again.error().message();
            EXPECT_EQ(*again, ::geteuid());
        }
    }
}

TEST(PeerSocketOwner, APeerThatIsNoLongerThereIsAFailure) {
    struct Case {
        const char* name;
        // Ends the peer (or points the endpoints elsewhere) and returns what to look up.
        std::function<ConnectionEndpoints(Connection&)> end;
    };
    const Case cases[] = {
        {"peer closed its socket",
         [](Connection& c) {
             const auto ends = c.endpoints();
             c.client.close();
             return ends;
         }},
        // The kernel keeps a time-wait remnant that it reports as owned by uid 0.
        {"peer socket in time-wait",
         [](Connection& c) {
             const auto ends = c.endpoints();
             const auto port = c.client.local_endpoint().port();
             c.client.close();
             char byte;
             boost::system::error_code eof;
             c.server.read_some(asio::buffer(&byte, 1), eof);
             EXPECT_EQ(eof, asio::error::eof);
             c.server.close();
             EXPECT_TRUE(wait_for([port] { return in_time_wait(port); })) << "no time-wait socket appeared";
             return ends;
         }},
        // With no connection on those ends the kernel offers a listening socket
        // on the source port instead; that is not the peer.
        {"peer address is only a listener",
         [](Connection& c) {
             return ConnectionEndpoints{c.server.local_endpoint(), c.acceptor.local_endpoint()};
         }},
        {"no socket on those ends at all",
         [](Connection& c) {
             auto ends = c.endpoints();
             asio::io_context other;
             tcp::acceptor unused(other, tcp::endpoint(ends.remote.address(), 0));
             ends.remote.port(unused.local_endpoint().port());
             unused.close();
             return ends;
         }},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Connection connection(io, asio::ip::make_address("127.0.0.1"));
        const ConnectionEndpoints ends = c.end(connection);
        auto owner = peer_socket_owner(ends);
        if (owner.ok()) {
            ADD_FAILURE() << c.name << ": found uid " << *owner;
            continue;
        }
        EXPECT_EQ(owner.error().message(), kPeerSocketGone) << c.name;
    }
}

TEST(ConnectionEndpoints, NothingForASocketThatIsNotConnected) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    EXPECT_FALSE(connection_endpoints(socket).has_value());
}

}  // namespace
}  // namespace tavrinel
