// MCP over standard input and output (the `--stdio` mode): newline-delimited
// JSON-RPC 2.0, the initialize handshake, then one task per request whose
// answers are written whole, one line each, in the order they complete.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "mcp/jsonrpc.hpp"

namespace tavrinel {

struct AppState;

// The engine's side of the MCP server: answers each request that the server
// loop hands it. Keeps nothing of its own beyond the shared state.
struct McpHandler {
    std::shared_ptr<AppState> state;

    // The whole response message for one request as compact text, in the
    // stdio front end's field order, with the request's id as it was written.
    boost::asio::awaitable<std::string> answer(const jsonrpc::Message& request) const;
};

// Serves MCP on the given descriptors until the input ends. Fails only when
// the initialize handshake cannot complete; once serving, the end of input or
// an output that can no longer be written ends the service successfully.
boost::asio::awaitable<Status> serve_mcp_lines(std::shared_ptr<AppState> state, int input_fd, int output_fd);

// The same on the process's standard input and output.
boost::asio::awaitable<Status> serve_stdio(std::shared_ptr<AppState> state);

}  // namespace tavrinel
