// GET /health on both listeners: what answers before anything else is ready.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/http.hpp"
#include "main/router.hpp"

namespace tavrinel {

// {"service": "Tavrinel", "status": "online", "version": "0.2.1"}
boost::asio::awaitable<HttpResponse> handle_health(RequestContext& ctx);
// {"service": "Tavrinel", "status": "online"}
boost::asio::awaitable<HttpResponse> handle_mcp_health(RequestContext& ctx);

}  // namespace tavrinel
