/*
 * Drives call_tool directly against a fixture collection and checks the tool results it produces.
 * Unknown names and bad arguments become isError results rather than protocol errors, and
 * argument-free tools ignore whatever they are given. Search, neighbors, list_sources and
 * collection_coverage read the collection built by ready_source. The fetch tests check how an
 * artifact is attached as a second content item, chosen by evidence kind, and that a missing,
 * oversized or absent artifact fails the whole call.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.hpp"
#include "mcp/tools.hpp"
#include "mcp_fixture.hpp"

namespace tavrinel {
namespace {

using testing_mcp::McpStateTest;
using testing_mcp::run_to_end;

class ToolDispatch : public McpStateTest {
protected:
    // Runs the call_tool coroutine to completion on the fixture's state; arguments default to an
    // empty object.
    Json call(const std::string& name, Json arguments = Json::object()) {
        return run_to_end(call_tool(state_, name, std::move(arguments)));
    }
    // The text of a tool error result, or "" for a successful result.
    static std::string error_text(const Json& result) {
        // value() with a default treats a missing isError as success; any value other than true,
        // false included, yields "".
        if (result.value("isError", false) != true) return "";
        // An error result must carry only text content; a structuredContent next to isError fails
        // the test here.
        EXPECT_FALSE(result.contains("structuredContent"));
        return result["content"][0]["text"];
    }
};

TEST_F(ToolDispatch, FailuresBecomeToolErrorResults) {
    struct Case {
        const char* name;
        Json arguments;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"Search", Json::object(), "Unknown tool"},
        {"", Json::object(), "Unknown tool"},
        {"delete_source", Json{{"id", "x"}}, "Unknown tool"},
        {"fetch", Json{{"id", 42}}, "An evidence id is required"},
        {"fetch", Json(nullptr), "An evidence id is required"},
        {"neighbors", Json::object(), "An evidence id is required"},
        {"fetch", Json{{"id", ""}}, "Evidence is unavailable or source was deleted"},
        {"neighbors", Json{{"id", "0b7b4a4e-0000-4000-8000-000000000000"}},
         "Evidence is unavailable or source was deleted"},
        {"search", Json::object(), "missing field `query`"},
        {"search", Json{{"query", "   "}}, "Search needs 1\u20132,000 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.arguments.dump());
        EXPECT_EQ(error_text(call(c.name, c.arguments)), c.message);
    }
    // The search reader names the wrong type it met.
    EXPECT_NE(error_text(call("search", Json(nullptr))).find("invalid type: null"), std::string::npos);
}

TEST_F(ToolDispatch, ArgumentsAreIgnoredByTheToolsWithoutArguments) {
    // json_tool_result wraps the value as text content plus structuredContent; each call below
    // must equal it exactly.
    Json expected = json_tool_result(capabilities_value());
    EXPECT_EQ(call("capabilities"), expected);
    EXPECT_EQ(call("capabilities", Json{{"x", 1}}), expected);
    EXPECT_EQ(call("capabilities", Json(nullptr)), expected);
    EXPECT_EQ(expected["structuredContent"]["version"], "0.1.0");

    // Even a bare string in place of the arguments object is ignored by list_sources.
    Json sources = call("list_sources", Json("ignored"));
    EXPECT_EQ(sources["structuredContent"], (Json{{"items", Json::array()}}));
    // The text content is the compact dump of structuredContent, so an empty collection gives
    // exactly {"items":[]}.
    EXPECT_EQ(sources["content"][0]["text"], "{\"items\":[]}");

    Json coverage = call("collection_coverage");
    EXPECT_EQ(coverage["isError"], false);
    EXPECT_EQ(coverage["structuredContent"]["sources"], 0);
    EXPECT_EQ(coverage["structuredContent"]["sources_detail"], Json::array());
}

TEST_F(ToolDispatch, ReadsTheCollection) {
    // All three items share the default embedding axis, so only the keyword path tells them apart;
    // the frame item also gets a 16-byte artifact file.
    std::string source_id = ready_source("Talk", {item("transcript", "the harbour at dawn", 1.0),
                                                  item("transcript", "ships leave the harbour", 5.0),
                                                  item("frame", "a frame", 3.0, "@frame.jpg")});
    Json sources = call("list_sources");
    ASSERT_EQ(sources["structuredContent"]["items"].size(), 1u);
    EXPECT_EQ(sources["structuredContent"]["items"][0]["id"], source_id);

    // keyword_only selects keyword mode, the padded query is reported trimmed, and the unknown key
    // is ignored even though the schema sets additionalProperties false. Only the two transcripts
    // contain harbour, hence two matches.
    Json found = call("search", Json{{"query", "  harbour "}, {"keyword_only", true}, {"unknown", 1}});
    ASSERT_EQ(error_text(found), "");
    EXPECT_EQ(found["structuredContent"]["mode"], "keyword");
    EXPECT_EQ(found["structuredContent"]["query"], "harbour");
    ASSERT_EQ(found["structuredContent"]["matches"].size(), 2u);
    EXPECT_EQ(found["content"][0]["text"], compact(found["structuredContent"]));

    std::string anchor = found["structuredContent"]["matches"][0]["id"];
    // Neighbors of the first match return all three items of the source, the anchor included,
    // unranked: score 0 and cosine null.
    Json near = call("neighbors", Json{{"id", anchor}});
    ASSERT_EQ(error_text(near), "");
    const Json& value = near["structuredContent"];
    EXPECT_EQ(value.size(), 2u);
    EXPECT_EQ(value["note"], "Neighbor evidence is available but has not necessarily been inspected.");
    EXPECT_EQ(value["matches"].size(), 3u);
    for (const Json& match : value["matches"]) {
        EXPECT_EQ(match["score"], 0);
        EXPECT_TRUE(match["cosine"].is_null());
        // The artifact path is kept out of the structured value here, as it is in fetch.
        EXPECT_FALSE(match.contains("artifact"));
    }

    Json coverage = call("collection_coverage");
    EXPECT_EQ(coverage["structuredContent"]["ready"], 1);
    EXPECT_EQ(coverage["structuredContent"]["evidence"], 3);
}

TEST_F(ToolDispatch, FetchAttachesMediaByKind) {
    struct Case {
        const char* kind;
        const char* media_type;  // null: no media item
        const char* mime_type;
    };
    const std::vector<Case> cases = {
        {"transcript", nullptr, nullptr}, {"text", nullptr, nullptr},          {"image", "image", "image/jpeg"},
        {"frame", "image", "image/jpeg"}, {"ocr", "image", "image/jpeg"},      {"audio", "audio", "audio/wav"},
    };
    std::vector<Extracted> items;
    for (const Case& c : cases) {
        // Each media kind gets an "@" artifact, which ready_source turns into a 16-byte file of
        // 'x'; the .bin name shows the MIME type follows the kind, not the file name.
        bool media = c.media_type != nullptr;
        items.push_back(item(c.kind, std::string("about ") + c.kind, std::nullopt,
                             media ? std::optional<std::string>(std::string("@") + c.kind + ".bin") : std::nullopt));
    }
    std::string source_id = ready_source("Media", std::move(items));
    auto rows = state_->store->source_evidence(source_id);
    ASSERT_TRUE(rows.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Each kind appears once, so the first row of that kind is the one to fetch.
        auto row = std::find_if(rows->begin(), rows->end(), [&](const EvidenceRow& r) { return r.kind == c.kind; });
        ASSERT_NE(row, rows->end());
        Json result = call("fetch", Json{{"id", row->id}});
        ASSERT_EQ(error_text(result), "");
        EXPECT_EQ(result["structuredContent"]["id"], row->id);
        EXPECT_EQ(result["structuredContent"]["score"], 0);
        EXPECT_FALSE(result["structuredContent"].contains("artifact"));
        if (c.media_type == nullptr) {
            EXPECT_EQ(result["content"].size(), 1u);
            continue;
        }
        ASSERT_EQ(result["content"].size(), 2u);
        // The media item is the base64 of the 16 bytes ready_source wrote, which pads to 24
        // characters.
        EXPECT_EQ(result["content"][1], (Json{{"type", c.media_type},
                                              {"data", base64_encode(std::string(16, 'x'))},
                                              {"mimeType", c.mime_type}}));
    }
}

TEST_F(ToolDispatch, FetchFailsWholeWhenTheMediaCannotBeDelivered) {
    std::string source_id = ready_source("Pictures", {item("image", "gone", std::nullopt, "@gone.jpg"),
                                                      item("image", "exact", std::nullopt, "@exact.jpg"),
                                                      item("image", "over", std::nullopt, "@over.jpg"),
                                                      item("frame", "no artifact")});
    auto rows = state_->store->source_evidence(source_id);
    ASSERT_TRUE(rows.ok());
    auto id_of = [&](const std::string& text) {
        for (const EvidenceRow& row : *rows) {
            if (row.text == text) return row.id;
        }
        return std::string();
    };
    // The delivery limit is 8 MiB: a file of exactly that size is delivered, one byte more is
    // refused.
    const std::size_t limit = 8 * 1024 * 1024;
    artifact_file(source_id, "exact.jpg", limit);
    artifact_file(source_id, "over.jpg", limit + 1);
    // Deleting the file after the commit leaves a row whose artifact path no longer exists; the
    // operating system's error text comes back unchanged.
    std::filesystem::remove(dir_ / "sources" / source_id / "evidence" / "gone.jpg");

    EXPECT_EQ(error_text(call("fetch", Json{{"id", id_of("gone")}})), "No such file or directory (os error 2)");
    EXPECT_EQ(error_text(call("fetch", Json{{"id", id_of("over")}})), "Evidence exceeds delivery limit");
    EXPECT_EQ(error_text(call("fetch", Json{{"id", id_of("no artifact")}})), "This evidence has no media artifact");
    Json exact = call("fetch", Json{{"id", id_of("exact")}});
    ASSERT_EQ(error_text(exact), "");
    // Base64 of 8,388,608 bytes: 8,388,608 / 3 is 2,796,202 remainder 2, and the remainder needs
    // one more padded group, so 2,796,203 × 4 = 11,184,812 characters, which is limit / 3 * 4 + 4.
    EXPECT_EQ(exact["content"][1]["data"].get_ref<const std::string&>().size(), limit / 3 * 4 + 4);
}

}  // namespace
}  // namespace tavrinel
