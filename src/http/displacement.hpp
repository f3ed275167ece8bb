// How a listener ends a connection that it displaces to make room: through the
// connection's own socket object, on the connection's strand.
//
// A descriptor number is never used for it: a socket that a time-out has
// already closed gives its number back to the system, which may hand it to
// the very connection that displaces this one. The socket object knows that it
// is closed, and the strand keeps the shutdown from racing the connection's
// own use of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tavrinel {

class Displacement : public std::enable_shared_from_this<Displacement> {
public:
    // `strand` is the executor the connection's socket and task run on.
    explicit Displacement(boost::asio::any_io_executor strand);

    // Asks for the connection to end: shuts its socket down for reading and
    // writing, which ends whatever the connection waits for; the connection's
    // task then closes it. Quick and safe from any thread.
    void request();

    // While attached (on the strand), a request reaches `socket`; a request
    // that came before the connection attached ends it at once.
    class Attached {
    public:
        Attached(Displacement& displacement, boost::asio::ip::tcp::socket& socket);
        Attached(const Attached&) = delete;
        Attached& operator=(const Attached&) = delete;
        ~Attached();

    private:
        Displacement& displacement_;
    };

private:
    void shut_down();

    boost::asio::any_io_executor strand_;
    // Touched only on the strand.
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    bool requested_ = false;
};

}  // namespace tavrinel
