/*
 * Pins the tool catalogue, the server's initialize info and the capabilities value exactly: tool
 * order, key sets, description lengths, schema bounds and both serialized forms. Key lists are
 * compared in the order Json iterates them, which the expected strings show to be alphabetical, so
 * the expected vectors are written sorted. The last test reads numeric constants out of the
 * worker's source files, so the limits reported to a client cannot drift from the ones written
 * there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/tools.hpp"

namespace tavrinel {
namespace {

bool is_ascii(const std::string& text) {
    // Casting each char to unsigned char makes every byte of a multi-byte UTF-8 sequence (0x80 and
    // above) count as non-ASCII instead of turning negative.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// Collects the keys in the object's own iteration order; for a Json value that order is sorted, so
// {"z":1,"a":2} yields {"a","z"}.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(ToolCatalogue, SixToolsInOrderWithTheirDescriptionLengthsAndSchemas) {
    struct Expected {
        const char* name;
        std::size_t description_length;
        std::vector<std::string> properties;
        std::vector<std::string> required;
    };
    // Order matters: entry i is checked against catalogue[i], and later tests index the catalogue
    // by position (2 for search, 3 for fetch).
    const std::vector<Expected> expected = {
        {"capabilities", 77, {}, {}},
        {"list_sources", 107, {}, {}},
        {"search", 192, {"keyword_only", "kind", "limit", "query", "source_id"}, {"query"}},
        {"fetch", 188, {"id"}, {"id"}},
        {"neighbors", 114, {"id"}, {"id"}},
        {"collection_coverage", 132, {}, {}},
    };
    Json catalogue = tool_catalogue();
    ASSERT_TRUE(catalogue.is_array());
    ASSERT_EQ(catalogue.size(), expected.size());
    // Every tool must carry these same annotations: read-only, not destructive, closed world.
    const Json annotations = {{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& tool = catalogue[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(keys_of(tool), (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
        EXPECT_EQ(tool["name"], expected[i].name);
        const std::string description = tool["description"];
        // Pinning the exact length catches any edit to a description without repeating its text
        // here.
        EXPECT_EQ(description.size(), expected[i].description_length);
        EXPECT_TRUE(is_ascii(description));
        EXPECT_EQ(tool["annotations"], annotations);

        const Json& schema = tool["inputSchema"];
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["additionalProperties"], false);
        EXPECT_EQ(keys_of(schema["properties"]), expected[i].properties);
        // A tool with no required fields must omit the key altogether rather than send an empty
        // array, which leaves exactly three schema keys.
        if (expected[i].required.empty()) {
            EXPECT_FALSE(schema.contains("required"));
            EXPECT_EQ(keys_of(schema), (std::vector<std::string>{"additionalProperties", "properties", "type"}));
        } else {
            EXPECT_EQ(schema["required"], Json(expected[i].required));
        }
    }
}

TEST(ToolCatalogue, SearchSchemaProperties) {
    Json properties = tool_catalogue()[2]["inputSchema"]["properties"];
    // The query bounds of 1 to 2000 are the ones the dispatcher reports when a trimmed query falls
    // outside them.
    EXPECT_EQ(properties["query"], (Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}}));
    EXPECT_EQ(properties["source_id"], (Json{{"type", "string"}}));
    EXPECT_EQ(properties["kind"]["enum"], (Json{"text", "transcript", "image", "frame", "audio", "ocr"}));
    EXPECT_EQ(properties["keyword_only"], (Json{{"type", "boolean"}}));
    EXPECT_EQ(properties["limit"], (Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}));
    EXPECT_EQ(tool_catalogue()[3]["inputSchema"]["properties"], (Json{{"id", {{"type", "string"}}}}));
}

TEST(ServerInfo, GenericAndFrameworkForms) {
    ServerInfo info = server_info();
    EXPECT_EQ(info.instructions.size(), 397u);
    EXPECT_TRUE(is_ascii(info.instructions));
    EXPECT_TRUE(info.instructions.starts_with("Tavrinel retrieves evidence from a user-imported local collection."));
    EXPECT_TRUE(info.instructions.ends_with("Imports and deletion are available in the local app only."));

    // Both serializations must carry the same protocol version and server name and version; only
    // their key order differs.
    const std::string tail = ",\"protocolVersion\":\"2025-03-26\",\"serverInfo\":{\"name\":\"tavrinel\",\"version\":\"0.2.1\"}}";
    std::string generic = compact(info.to_json());
    // The generic form sorts its keys, so capabilities comes first and instructions second.
    EXPECT_TRUE(generic.starts_with("{\"capabilities\":{\"tools\":{}},\"instructions\":\"Tavrinel retrieves"));
    EXPECT_TRUE(generic.ends_with(tail)) << generic;

    // The ordered form follows protocolVersion, capabilities, serverInfo, instructions, and it is
    // the form the stdio server writes in its initialize answer.
    std::string framework = compact(info.to_ordered_json());
    EXPECT_TRUE(framework.starts_with(
        "{\"protocolVersion\":\"2025-03-26\",\"capabilities\":{\"tools\":{}},"
        "\"serverInfo\":{\"name\":\"tavrinel\",\"version\":\"0.2.1\"},\"instructions\":\"Tavrinel retrieves"))
        << framework;
    // Parsing the ordered text back into a sorted Json must give the generic value, which shows
    // the two forms differ only in order.
    EXPECT_EQ(Json::parse(framework), info.to_json());
}

TEST(CapabilitiesTool, ConstantValue) {
    Json value = capabilities_value();
    EXPECT_EQ(keys_of(value), (std::vector<std::string>{"dimensions", "host_media_inspection", "limits", "model",
                                                        "runtime", "service", "supports", "version"}));
    EXPECT_EQ(value["version"], "0.1.0");
    EXPECT_EQ(value["service"], "Tavrinel");
    EXPECT_EQ(value["model"], "google/embeddinggemma-2");
    EXPECT_EQ(value["dimensions"], 768);
    EXPECT_EQ(value["limits"], (Json{{"exhaustive_analysis", false},
                                     {"media_processed_seconds", 240},
                                     {"pdf_pages", 30},
                                     {"visual_sample_interval_seconds", 2}}));
    EXPECT_EQ(value["supports"], (Json{"text search", "image search", "sampled video frames",
                                       "local speech transcripts", "audio embeddings"}));
    EXPECT_EQ(value["host_media_inspection"],
              "Requires the calling host to accept MCP image/audio content; not guaranteed on every client");
    const std::string runtime = value["runtime"];
    // Only the shape of the runtime string is checked: it must fit on one line.
    EXPECT_EQ(runtime.find('\n'), std::string::npos);
}

// The value `name = <number>` of a module of the stand-in worker, or -1.
double stand_in_constant(const std::string& module, const std::string& name) {
    // TAVRINEL_SOURCE_DIR comes from the build; an unreadable file leaves the stream empty, so the
    // search below fails and -1 is returned.
    std::ifstream in(std::string(TAVRINEL_SOURCE_DIR) + "/worker/stand_in/" + module);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch found;
    const std::string source = text.str();
    // The name must sit at the start of the text or of a line, followed by " = " and digits or
    // dots; it is spliced into the pattern unescaped, so it must be plain word characters. A line
    // such as NAME = 30 gives found[2] "30" and so 30.0.
    if (!std::regex_search(source, found, std::regex("(^|\n)" + name + " = ([0-9.]+)"))) return -1;
    return std::stod(found[2]);
}

// The limits an assistant is told are the ones the stand-in worker keeps.
TEST(CapabilitiesTool, LimitsAreTheStandInWorkers) {
    const Json limits = capabilities_value()["limits"];
    // Comparing as doubles lets an integer JSON limit such as 30 equal the 30.0 from stod; a
    // missing constant returns -1, which none of these limits equals, so the check fails.
    EXPECT_EQ(limits["pdf_pages"].get<double>(), stand_in_constant("pdf.py", "PDF_PAGE_LIMIT"));
    EXPECT_EQ(limits["media_processed_seconds"].get<double>(), stand_in_constant("audio.py", "MEDIA_SECONDS"));
    EXPECT_EQ(limits["visual_sample_interval_seconds"].get<double>(),
              stand_in_constant("video.py", "FRAME_INTERVAL_SECONDS"));
}

}  // namespace
}  // namespace tavrinel
