// Method and path routing for one listener: exact, case-sensitive paths on the
// raw request path, `{id}` segments handed over percent-decoded, HEAD answered
// by GET routes, 404 and 405 answers, and the listener's guard around it all.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/body_stream.hpp"
#include "common/http.hpp"
#include "http/client_connection.hpp"

namespace tavrinel {

// What a handler sees of one request.
struct RequestContext {
    const HttpHeader& header;
    // The request target up to the first "?", exactly as received (of an
    // absolute-form target, the path of its URI).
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
    // The connection the request came on; null when there is none (tests).
    ClientConnection* client = nullptr;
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
using Guard = std::function<boost::asio::awaitable<HttpResponse>(const GuardRequest&, GuardNext)>;

// Splits a request target into path and query at the first "?".
struct SplitTarget {
    std::string_view path;
    std::optional<std::string_view> query;
};
SplitTarget split_target(std::string_view target);
// The same for any request target: an absolute-form target
// ("http://host:port/path?query", scheme http or https) gives the path and
// query of its URI ("/" for an empty path); any other target is split as it is.
SplitTarget split_request_target(std::string_view target);

class Router {
public:
    Router(std::uint64_t body_limit, Guard guard);

    // Registers `handler` for `method` on `path_pattern` (literal segments and
    // at most one `{id}` segment, e.g. "/api/sources/{id}/evidence").
    void add(http::verb method, std::string path_pattern, Handler handler);

    // Runs one request through the guard and the routes. The response is
    // complete except for the framing (version, keep-alive, Content-Length),
    // which the connection sets. Routing and the guard see the target's path, so
    // an absolute-form target is routed like its origin form; the Host guard
    // still looks at the Host header. A request with two Host fields, or an
    // HTTP/1.1 request without one, is answered 400 before the guard.
    boost::asio::awaitable<HttpResponse> serve(const HttpHeader& header, BodyStream& body,
                                               ClientConnection* client = nullptr) const;

    std::uint64_t body_limit() const { return body_limit_; }

private:
    struct Route {
        http::verb method;
        std::vector<std::string> segments;  // "{id}" marks the parameter
        Handler handler;
    };

    boost::asio::awaitable<HttpResponse> dispatch(const HttpHeader& header, std::string_view path,
                                                  std::optional<std::string_view> query,
                                                  BodyStream& body, ClientConnection* client) const;

    std::uint64_t body_limit_;
    Guard guard_;
    std::vector<Route> routes_;
};

}  // namespace tavrinel
