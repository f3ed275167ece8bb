// JSON values as the engine writes them: objects keep their keys in ascending
// byte order (nlohmann::json sorts them), and text is written compactly.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tavrinel {

using Json = nlohmann::json;
// Where a message's field order must be kept: MCP over standard input and output
// writes its messages in the order MCP clients' own libraries write them.
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
inline std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tavrinel
