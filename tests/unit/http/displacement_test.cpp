// A displacement ends the connection it was made for, through that
// connection's own socket: never another connection that took over the
// descriptor number after the first one's socket was closed.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "http/displacement.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Loopback connections: the client's end and the accepted end.
struct Loopback {
    asio::io_context& io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

    std::pair<tcp::socket, tcp::socket> connect() {
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        // A read that is never answered fails instead of hanging the test.
        const timeval patience{30, 0};
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        tcp::socket accepted(asio::make_strand(io));
        acceptor.accept(accepted);
        return {std::move(client), std::move(accepted)};
    }
};

// True when the peer of `client` has shut its end down (reading gives end of stream).
bool shut_down_by_peer(tcp::socket& client) {
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    asio::read(client, asio::buffer(byte), ec);
    return ec == asio::error::eof;
}

TEST(Displacement, EndsItsConnectionWhetherAskedBeforeOrAfterTheConnectionAttaches) {
    for (const bool asked_first : {true, false}) {
        asio::io_context io;
        Loopback loopback{io};
        auto [client, accepted] = loopback.connect();
        auto displacement = std::make_shared<Displacement>(accepted.get_executor());
        std::optional<Displacement::Attached> attached;
        if (asked_first) {
            displacement->request();
            io.run();
            io.restart();
            attached.emplace(*displacement, accepted);
        } else {
            attached.emplace(*displacement, accepted);
            displacement->request();
            io.run();
        }
        EXPECT_TRUE(shut_down_by_peer(client)) << (asked_first ? "asked before" : "asked after");
    }
}

TEST(Displacement, NeverReachesANewerConnectionOnTheSameDescriptorNumber) {
    asio::io_context io;
    Loopback loopback{io};
    auto [old_client, old_accepted] = loopback.connect();
    auto displacement = std::make_shared<Displacement>(old_accepted.get_executor());
    const int number = old_accepted.native_handle();
    {
        Displacement::Attached attached(*displacement, old_accepted);
        // A time-out closes the socket while the connection still holds its
        // slot; the number is kept free of the test's own client sockets.
        old_accepted.close();
        ASSERT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), number);

        // The next connection accepted gets the same number.
        auto [client, accepted] = loopback.connect();
        const int fresh = accepted.release();
        ASSERT_EQ(::dup2(fresh, number), number);
        ::close(fresh);
        tcp::socket newer(io, tcp::v4(), number);

        displacement->request();
        io.run();

        // The newer connection still carries bytes both ways.
        asio::write(client, asio::buffer("ping", 4));
        std::array<char, 4> got{};
        asio::read(newer, asio::buffer(got));
        EXPECT_EQ(std::string_view(got.data(), got.size()), "ping");
        asio::write(newer, asio::buffer("pong", 4));
        asio::read(client, asio::buffer(got));
        EXPECT_EQ(std::string_view(got.data(), got.size()), "pong");
    }
}

}  // namespace
}  // namespace tavrinel
