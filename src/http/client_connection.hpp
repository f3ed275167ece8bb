// What a handler may use of the connection its request came on, beyond the
// header and the body: noticing that the client has gone away, and sending a
// response body too large to hold in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "common/body_stream.hpp"
#include "common/http.hpp"
#include "http/socket_owner.hpp"

namespace tavrinel {

class ClientConnection {
public:
    virtual ~ClientConnection() = default;

    // Completes once the client has closed its end of the connection or the
    // connection has failed; completes never otherwise, until cancelled. Nothing
    // is read from the connection, so a pipelined next request stays intact.
    virtual boost::asio::awaitable<void> closed() = 0;
    // True once closed() has seen the client go; the response is then dropped.
    virtual bool client_gone() const = 0;

    // Sends exactly `length` bytes from `body` as the response's body, after the
    // header of the response the handler returns (whose own body stays empty),
    // in pieces as `body` hands them out. HEAD sends the header alone.
    virtual void stream_body(std::unique_ptr<BodyStream> body, std::uint64_t length) = 0;

    // The connection's two ends; nothing when they could not be read.
    virtual const std::optional<ConnectionEndpoints>& endpoints() const = 0;
};

// Runs `work` unless the client goes away first. Then `work` is cancelled where it
// waits (so a worker exchange it runs is abandoned and its process dropped) and a
// bare 503 comes back, which the connection does not send. Without a connection
// (`client` null) the work simply runs. Meant for handlers that have read their
// body and then wait for long work.
inline boost::asio::awaitable<HttpResponse> unless_client_leaves(ClientConnection* client,
                                                                 boost::asio::awaitable<HttpResponse> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (client == nullptr) co_return co_await std::move(work);
    auto race = std::move(work) || client->closed();
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return empty_response(http::status::service_unavailable);
    co_return std::get<0>(std::move(outcome));
}

}  // namespace tavrinel
