// The small JSON-RPC 2.0 message layer of MCP over standard input and output:
// telling requests, notifications and responses apart, and writing answers.
#pragma once

#include <string>

#include "common/json.hpp"

namespace tavrinel::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

enum class Kind {
    Request,       // method and id: must be answered
    Notification,  // method without id: never answered
    Response,      // result or error with an id: an answer from the peer
    Invalid,       // anything else: answered with "Invalid Request"
};

struct Message {
    Kind kind = Kind::Invalid;
    Json id;  // null unless the message carried a usable id
    std::string method;
    Json params;  // null when the message carried none
};

// Sorts one parsed JSON value (not a batch) into its kind.
Message classify(const Json& value);

// {"jsonrpc": "2.0", "id": id, "result": result}
OrderedJson result_message(const Json& id, OrderedJson result);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
OrderedJson error_message(const Json& id, int code, std::string message);

// The same JSON with every object in insertion order; a generic value's keys
// therefore stay in ascending order.
OrderedJson to_ordered(const Json& value);

}  // namespace tavrinel::jsonrpc
