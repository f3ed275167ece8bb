// The routes of one listener, with the shared state bound into each handler.
// The HTTP router knows nothing of the engine; the handlers of this folder take
// the state beside the request instead.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/http.hpp"
#include "http/router.hpp"

namespace tavrinel {

struct AppState;

// The state is the table's, which the router keeps as long as it serves.
using AppHandler =
    std::function<boost::asio::awaitable<HttpResponse>(const std::shared_ptr<AppState>&, RequestContext&)>;

class RouteTable {
public:
    RouteTable(Router& router, std::shared_ptr<AppState> state) : router_(router), state_(std::move(state)) {}

    void add(http::verb method, std::string path_pattern, AppHandler handler) {
        router_.add(method, std::move(path_pattern),
                    [state = state_, handler = std::move(handler)](RequestContext& ctx) { return handler(state, ctx); });
    }

private:
    Router& router_;
    std::shared_ptr<AppState> state_;
};

}  // namespace tavrinel
