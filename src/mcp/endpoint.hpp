// POST /mcp: one JSON-RPC 2.0 message per request body, one answer per response.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/json_parse.hpp"

namespace tavrinel {

struct AppState;

// Answers one already-parsed request body: "ping", "initialize", "tools/list"
// and "tools/call"; notifications get 202 without running anything. `numbers`
// holds the text of the body's floating-point numbers as the parse kept it,
// from which a number id is echoed as it was written.
boost::asio::awaitable<HttpResponse> handle_mcp(std::shared_ptr<AppState> state, Json body,
                                                NumberTexts numbers = {});

}  // namespace tavrinel
