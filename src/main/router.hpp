// Method and path routing for one listener: exact, case-sensitive paths on the
// raw request path, `{id}` segments handed over percent-decoded, HEAD answered
// by GET routes, 404 and 405 answers, and the listener's guard around it all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "common/body_stream.hpp"
#include "common/http.hpp"
#include "main/socket_owner.hpp"

namespace tavrinel {

// What a handler sees of one request.
struct RequestContext {
    std::shared_ptr<AppState> state;
    const HttpHeader& header;
    // The request target up to the first "?", exactly as received.
    std::string_view path;
    // What follows the first "?" (present, possibly empty, whenever there is one).
    std::optional<std::string_view> query;
    // The percent-decoded `{id}` segment of the route, when it has one.
    std::string id;
    // The request body, limited to the router's body limit. Nothing is read from
    // the connection unless the handler asks for it; a body left unread makes the
    // connection close after the response.
    BodyStream& body;
    std::uint64_t body_limit;
    // The two ends of the connection the request came on; nothing when they
    // could not be read.
    std::optional<ConnectionEndpoints> connection;
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(RequestContext&)>;

// What a guard may look at: never the body.
struct GuardRequest {
    const HttpHeader& header;
    std::string_view path;
    std::optional<std::string_view> query;
};

// The rest of the chain behind a guard: the route, or the router's 404 / 405 / 400.
using GuardNext = std::function<boost::asio::awaitable<HttpResponse>()>;
using Guard = std::function<boost::asio::awaitable<HttpResponse>(const AppState&, const GuardRequest&,
                                                                 GuardNext)>;

// Splits a request target into path and query at the first "?".
struct SplitTarget {
    std::string_view path;
    std::optional<std::string_view> query;
};
SplitTarget split_target(std::string_view target);

class Router {
public:
    Router(std::shared_ptr<AppState> state, std::uint64_t body_limit, Guard guard);

    // Registers `handler` for `method` on `path_pattern` (literal segments and
    // at most one `{id}` segment, e.g. "/api/sources/{id}/evidence").
    void add(http::verb method, std::string path_pattern, Handler handler);

    // Runs one request through the guard and the routes. The response is
    // complete except for the framing (version, keep-alive, Content-Length),
    // which the connection sets. `connection` is what handlers see of the
    // connection's ends.
    boost::asio::awaitable<HttpResponse> serve(const HttpHeader& header, BodyStream& body,
                                               std::optional<ConnectionEndpoints> connection = std::nullopt) const;

    std::uint64_t body_limit() const { return body_limit_; }
    const std::shared_ptr<AppState>& state() const { return state_; }

private:
    struct Route {
        http::verb method;
        std::vector<std::string> segments;  // "{id}" marks the parameter
        Handler handler;
    };

    boost::asio::awaitable<HttpResponse> dispatch(const HttpHeader& header, std::string_view path,
                                                  std::optional<std::string_view> query,
                                                  BodyStream& body,
                                                  const std::optional<ConnectionEndpoints>& connection) const;

    std::shared_ptr<AppState> state_;
    std::uint64_t body_limit_;
    Guard guard_;
    std::vector<Route> routes_;
};

}  // namespace tavrinel
