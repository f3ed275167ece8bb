/*
 * Requests are posted to the connection's strand, where they set a flag and shut down the attached
 * socket if there is one; a socket attached after a request sees the flag and is shut down at
 * once.
 */
#include "http/displacement.hpp"

#include <boost/asio/post.hpp>

namespace tavrinel {

Displacement::Displacement(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

void Displacement::request() {
    // The captured shared pointer keeps this object alive until the posted task runs, even after
    // the connection has ended.
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->requested_ = true;
        self->shut_down();
    });
}

void Displacement::shut_down() {
    if (socket_ == nullptr) return;
    // A socket already closed by its own task answers "bad descriptor" and
    // touches nothing.
    boost::system::error_code ignored;
    socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

Displacement::Attached::Attached(Displacement& displacement, boost::asio::ip::tcp::socket& socket)
    : displacement_(displacement) {
    displacement_.socket_ = &socket;
    if (displacement_.requested_) displacement_.shut_down();
}

Displacement::Attached::~Attached() { displacement_.socket_ = nullptr; }

}  // namespace tavrinel
