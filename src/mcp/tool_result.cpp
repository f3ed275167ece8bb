// The two shapes in which a tool's outcome reaches an assistant.
#include "mcp/jsonrpc.hpp"
#include "mcp/tools.hpp"

namespace tavrinel {

// compact(structured) runs before structured is moved into the result, so the text item and
// structuredContent describe the same object.
Json json_tool_result(Json value) {
    Json structured = value.is_object() ? std::move(value) : Json{{"items", std::move(value)}};
    Json text_item = {{"type", "text"}, {"text", compact(structured)}};
    return Json{{"content", Json::array({std::move(text_item)})},
                {"structuredContent", std::move(structured)},
                {"isError", false}};
}

// There is no structuredContent member here, so stdio_tool_result writes only content and isError
// for a failure.
Json tool_error_result(std::string_view message) {
    Json text_item = {{"type", "text"}, {"text", std::string(message)}};
    return Json{{"content", Json::array({std::move(text_item)})}, {"isError", true}};
}

// Non-object arguments, a missing id and a non-string id such as 5 all give the same error.
Result<std::string> require_evidence_id(const Json& arguments) {
    if (arguments.is_object()) {
        auto id = arguments.find("id");
        if (id != arguments.end() && id->is_string()) return id->get<std::string>();
    }
    return Error("An evidence id is required");
}

namespace {

// A content item with "type" first, then its other members in ascending order.
OrderedJson stdio_content_item(const Json& item) {
    OrderedJson ordered = OrderedJson::object();
    // An item without "type" starts with its other members instead.
    if (auto type = item.find("type"); type != item.end()) ordered["type"] = jsonrpc::to_ordered(*type);
    for (const auto& [key, member] : item.items()) {
        if (key != "type") ordered[key] = jsonrpc::to_ordered(member);
    }
    return ordered;
}

}  // namespace

OrderedJson stdio_tool_result(const Json& result) {
    OrderedJson ordered = OrderedJson::object();
    OrderedJson content = OrderedJson::array();
    // A result with no content, or with non-array content, still gets an empty content array, so
    // "content" is always present and first.
    if (auto items = result.find("content"); items != result.end() && items->is_array()) {
        for (const auto& item : *items) content.push_back(stdio_content_item(item));
    }
    ordered["content"] = std::move(content);
    if (auto structured = result.find("structuredContent"); structured != result.end()) {
        ordered["structuredContent"] = jsonrpc::to_ordered(*structured);
    }
    // A result without isError is written with false.
    ordered["isError"] = result.value("isError", false);
    return ordered;
}

}  // namespace tavrinel
