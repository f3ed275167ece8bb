// The small JSON-RPC 2.0 message layer of MCP: telling requests, notifications
// and responses apart, and writing answers that echo the request's id as the
// peer wrote it.
#pragma once

#include <string>
#include <string_view>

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
    // The id as JSON text to echo: "null" unless the message carried a usable id.
    std::string id = "null";
    std::string method;
    Json params;  // null when the message carried none
};

// The id's JSON text: `written` (its text as the peer wrote it) when the id is
// a number the library holds as floating point, which keeps only about 17
// digits; otherwise the value written compactly, which is exact.
std::string id_text(const Json& id, const std::string* written);

// Sorts one parsed JSON value (not a batch) into its kind. `written_id` is the
// text of its `id` member as parsed, when the parse kept it.
Message classify(const Json& value, const std::string* written_id = nullptr);

// {"jsonrpc":"2.0","id":<id>,"result":<result>} as compact text; `id` is JSON text.
std::string result_message(std::string_view id, const OrderedJson& result);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}} as compact text.
std::string error_message(std::string_view id, int code, std::string_view message);

// The same JSON with every object in insertion order; a generic value's keys
// therefore stay in ascending order.
OrderedJson to_ordered(const Json& value);

}  // namespace tavrinel::jsonrpc
