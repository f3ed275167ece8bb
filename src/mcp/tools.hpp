// The six read-only MCP tools: their catalogue, the server information handed
// out on initialize, and the one dispatch every MCP front end calls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

struct AppState;

// The tool catalogue: six tool objects (name, description, inputSchema,
// annotations), always in the same order. Built afresh on every call.
Json tool_catalogue();

// The answer to MCP "initialize".
struct ServerInfo {
    std::string protocol_version;
    Json capabilities;  // {"tools": {}}
    std::string name;
    std::string version;
    std::string instructions;

    // As a generic value: keys in ascending order.
    Json to_json() const;
    // In the stdio front end's field order: protocolVersion, capabilities,
    // serverInfo {name, version}, instructions.
    OrderedJson to_ordered_json() const;
};
ServerInfo server_info();

// The constant value of the "capabilities" tool.
Json capabilities_value();

// A successful tool result: one text item with the compact JSON of the value
// (objects as they are, anything else wrapped as {"items": value}), the same
// object as structuredContent, and isError false.
Json json_tool_result(Json value);

// What an assistant receives for any failed tool call.
Json tool_error_result(std::string_view message);
inline Json tool_error_result(const Error& error) { return tool_error_result(error.message()); }

// The text of the arguments' member "id", or "An evidence id is required".
Result<std::string> require_evidence_id(const Json& arguments);

// Runs the named tool; a failure carries the message the assistant is shown.
boost::asio::awaitable<Result<Json>> run_tool(std::shared_ptr<AppState> state, std::string name, Json arguments);

// Runs the named tool and always answers with a tool result: a failure becomes
// the tool error result with the failure's outermost message.
boost::asio::awaitable<Json> call_tool(std::shared_ptr<AppState> state, std::string name, Json arguments);

// A tool result (as call_tool returns it) in the stdio front end's field order:
// content, structuredContent, isError; each content item with "type" first.
OrderedJson stdio_tool_result(const Json& result);

}  // namespace tavrinel
