/*
 * Checks how tool answers are built: json_tool_result turns any value into structured content plus
 * one text item holding its compact dump, tool_error_result carries only a message with isError
 * set, require_evidence_id accepts an object with a string id, and stdio_tool_result rewrites a
 * result into the member order the framework writes.
 */
#include <gtest/gtest.h>

#include "mcp/tools.hpp"

namespace tavrinel {
namespace {

// An object becomes structuredContent as it is, and an empty object stays empty; anything else, an
// empty array and null included, sits under an items key.
TEST(JsonToolResult, ObjectsAreKeptAndOtherValuesWrapped) {
    struct Case {
        Json value;
        Json structured;
    };
    const std::vector<Case> cases = {
        {Json{{"b", 1}, {"a", {{"y", " spaced text "}, {"x", nullptr}}}},
         Json{{"a", {{"x", nullptr}, {"y", " spaced text "}}}, {"b", 1}}},
        {Json::array(), Json{{"items", Json::array()}}},
        {Json::array({1, "two"}), Json{{"items", {1, "two"}}}},
        {Json("text"), Json{{"items", "text"}}},
        {Json(nullptr), Json{{"items", nullptr}}},
        {Json::object(), Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Json result = json_tool_result(c.value);
        // Exactly three members are expected: isError, structuredContent and content, with nothing
        // else added.
        EXPECT_EQ(result.size(), 3u);
        EXPECT_EQ(result["isError"], false);
        EXPECT_EQ(result["structuredContent"], c.structured);
        ASSERT_EQ(result["content"].size(), 1u);
        EXPECT_EQ(result["content"][0]["type"], "text");
        // The text is the same object, compact and with its keys ascending.
        EXPECT_EQ(result["content"][0]["text"], c.structured.dump());
    }
    // Pins the exact text for one case, so the dump comparison above cannot pass merely because
    // both sides change together.
    EXPECT_EQ(json_tool_result(Json::array())["content"][0]["text"], "{\"items\":[]}");
}

TEST(ToolErrorResult, TextItemAndIsErrorOnly) {
    // Only the outer message reaches the text item; the inner cause is dropped and no
    // structuredContent is set.
    Json result = tool_error_result(Error("outer", {"inner cause"}));
    EXPECT_EQ(compact(result), R"({"content":[{"text":"outer","type":"text"}],"isError":true})");
}

// Only an object whose id member is a string passes, the empty string included, and extra members
// are ignored; every other shape fails with the same message.
TEST(RequireEvidenceId, OnlyAStringMemberPasses) {
    struct Case {
        Json arguments;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {Json{{"id", "abc"}}, "abc"},
        {Json{{"id", ""}}, ""},
        {Json{{"id", "abc"}, {"other", 1}}, "abc"},
        {Json{{"id", 42}}, std::nullopt},
        {Json{{"id", nullptr}}, std::nullopt},
        {Json::object(), std::nullopt},
        {Json::array({"abc"}), std::nullopt},
        {Json("abc"), std::nullopt},
        {Json(nullptr), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        auto id = require_evidence_id(c.arguments);
        if (c.id) {
            ASSERT_TRUE(id.ok());
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id.ok());
            EXPECT_EQ(id.error().message(), "An evidence id is required");
        }
    }
}

// compact sorts keys, so the expected strings show stdio_tool_result itself placing type before
// text and structuredContent before isError, and keeping an appended item's fields in the order
// they were given.
TEST(FrameworkToolResult, FieldOrderOfTheFramework) {
    Json result = json_tool_result(Json{{"b", 2}, {"a", 1}});
    result["content"].push_back(Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/jpeg"}});
    EXPECT_EQ(compact(stdio_tool_result(result)),
              R"({"content":[{"type":"text","text":"{\"a\":1,\"b\":2}"},)"
              R"({"type":"image","data":"AAAA","mimeType":"image/jpeg"}],)"
              R"("structuredContent":{"a":1,"b":2},"isError":false})");
    EXPECT_EQ(compact(stdio_tool_result(tool_error_result("Unknown tool"))),
              R"({"content":[{"type":"text","text":"Unknown tool"}],"isError":true})");
}

}  // namespace
}  // namespace tavrinel
