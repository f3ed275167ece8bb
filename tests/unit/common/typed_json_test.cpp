/*
 * Checks the typed readers against the records from json_records.hpp. Item, Query and ClientFile
 * are read either from objects or from positional arrays, and every refusal must give an exact
 * message. read_json takes Json that is already parsed and reports only data failures.
 * read_json_text parses the text itself and keeps syntax failures apart from data failures. It
 * also prefixes the path of the failing member, and treats a repeated key as an error only where a
 * record reads that object. describe_json_value supplies the text of a found value inside these
 * messages.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/typed_json.hpp"
#include "json_records.hpp"

namespace tavrinel {
namespace {

using test_support::Client;
using test_support::ClientFile;
using test_support::Item;
using test_support::Query;

// Turns a result into one comparable string: "(ok)" on success, otherwise the error message.
std::string read_error(const Result<Item>& r) { return r.ok() ? "(ok)" : r.error().message(); }

TEST(TypedJsonItem, RefusalsCarryTheReaderMessages) {
    struct Case {
        const char* json;
        const char* message;
    };
    // kind, text and vector are required, while page, start, end and artifact may be absent. page
    // accepts only integers that fit in i64, so 3.0 and 1e2 are refused as floats and 2^63 is one
    // past the largest value. The array form needs exactly 7 elements, and too few or too many
    // gives a different message.
    const Case cases[] = {
        {R"("x")", "invalid type: string \"x\", expected struct Extracted"},
        {"7", "invalid type: integer `7`, expected struct Extracted"},
        {"null", "invalid type: null, expected struct Extracted"},
        {R"({"text":"a","vector":[]})", "missing field `kind`"},
        {R"({"kind":"text","vector":[]})", "missing field `text`"},
        {R"({"kind":"text","text":"a"})", "missing field `vector`"},
        {R"({})", "missing field `kind`"},
        {R"({"kind":5,"text":"a","vector":[]})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"t","text":true,"vector":[]})", "invalid type: boolean `true`, expected a string"},
        {R"({"kind":"t","text":"a","artifact":{},"vector":[]})", "invalid type: map, expected a string"},
        {R"({"kind":"t","text":"a","page":3.0,"vector":[]})", "invalid type: floating point `3.0`, expected i64"},
        {R"({"kind":"t","text":"a","page":1e2,"vector":[]})", "invalid type: floating point `100.0`, expected i64"},
        {R"({"kind":"t","text":"a","page":9223372036854775808,"vector":[]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"kind":"t","text":"a","page":"3","vector":[]})", "invalid type: string \"3\", expected i64"},
        {R"({"kind":"t","text":"a","start":"0","vector":[]})", "invalid type: string \"0\", expected f64"},
        {R"({"kind":"t","text":"a","end":[],"vector":[]})", "invalid type: sequence, expected f64"},
        {R"({"kind":"t","text":"a","vector":null})", "invalid type: null, expected a sequence"},
        {R"({"kind":"t","text":"a","vector":{"0":1}})", "invalid type: map, expected a sequence"},
        {R"({"kind":"t","text":"a","vector":[1,"2"]})", "invalid type: string \"2\", expected f32"},
        {R"(["text","a",null,null,null,null])", "invalid length 6, expected struct Extracted with 7 elements"},
        {R"([])", "invalid length 0, expected struct Extracted with 7 elements"},
        {R"(["text","a",null,null,null,null,[],0])", "invalid length 8, expected fewer elements in array"},
        {R"(["text",1,null,null,null,null,[]])", "invalid type: integer `1`, expected a string"},
        // Members are examined in ascending key order: `kind` fails before `vector`.
        {R"({"vector":"v","kind":1,"text":"a"})", "invalid type: integer `1`, expected a string"},
    };
    // Json::parse accepts every text here, so each message comes from read_json and not from the
    // parser.
    for (const Case& c : cases) EXPECT_EQ(read_error(read_json<Item>(Json::parse(c.json))), c.message) << c.json;
}

TEST(TypedJsonItem, AcceptsBothFormsAndConvertsNumbers) {
    Result<Item> object = read_json<Item>(Json::parse(
        R"({"kind":"frame","text":"t","page":-2,"start":1,"end":2.5,"artifact":"a.jpg","vector":[1,0.1,1e39],"extra":{}})"));
    ASSERT_TRUE(object.ok()) << object.error().message();
    EXPECT_EQ(object->page, -2);
    EXPECT_EQ(object->start, 1.0);
    EXPECT_EQ(object->end, 2.5);
    EXPECT_EQ(object->artifact, "a.jpg");
    ASSERT_EQ(object->vector.size(), 3u);
    EXPECT_EQ(object->vector[1], 0.1f);
    EXPECT_TRUE(std::isinf(object->vector[2]));

    Json array = Json::array({"text", "a", nullptr, nullptr, nullptr, nullptr, Json::array()});
    // Nulls in the positional form leave the optional members unset. The 768 elements check that a
    // long vector is read in full.
    for (int i = 0; i < 768; ++i) array[6].push_back(0.5);
    Result<Item> positional = read_json<Item>(array);
    ASSERT_TRUE(positional.ok()) << positional.error().message();
    EXPECT_EQ(positional->kind, "text");
    EXPECT_FALSE(positional->page.has_value());
    EXPECT_EQ(positional->vector.size(), 768u);

    // An explicit null for an optional member reads the same as leaving the member out.
    Result<Item> nulls = read_json<Item>(Json::parse(R"({"kind":"k","text":"","page":null,"artifact":null,"vector":[]})"));
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls->artifact.has_value());
}

TEST(TypedJsonList, StopsAtTheFirstFailingItem) {
    auto items = read_json<std::vector<Item>>(Json::parse(R"([{"kind":"a","text":"","vector":[]},{"kind":"b"}])"));
    ASSERT_FALSE(items.ok());
    // The first item is complete, and the second lacks both text and vector. Only text is named,
    // so reading stops at the first missing member of the first failing item.
    EXPECT_EQ(items.error().message(), "missing field `text`");
    // A null document is refused as a whole with the sequence message, before any item is looked
    // at.
    EXPECT_EQ(read_json<std::vector<Item>>(Json()).error().message(), "invalid type: null, expected a sequence");
}

TEST(TypedJsonQuery, DefaultsAndTrailingArrayFields) {
    struct Case {
        const char* json;
        std::string query;
        bool keyword_only;
        std::uint64_t limit;
        std::optional<std::string> source_id;
    };
    // Absent members take their defaults: keyword_only false, limit 12, no source_id. The array
    // form may leave off trailing elements in the order query, source_id, a third string member,
    // keyword_only, limit. Explicit nulls for source_id and the third member leave them unset.
    const Case cases[] = {
        {R"({"query":"q"})", "q", false, 12, std::nullopt},
        {R"({"query":"q","limit":3,"unknown":[1,2],"source_id":null})", "q", false, 3, std::nullopt},
        {R"(["q"])", "q", false, 12, std::nullopt},
        {R"(["q",null,null,true])", "q", true, 12, std::nullopt},
        {R"(["q","s1",null,false,0])", "q", false, 0, std::string("s1")},
    };
    for (const Case& c : cases) {
        Result<Query> read = read_json<Query>(Json::parse(c.json));
        ASSERT_TRUE(read.ok()) << c.json << ": " << read.error().message();
        EXPECT_EQ(read->query, c.query) << c.json;
        EXPECT_EQ(read->keyword_only, c.keyword_only) << c.json;
        EXPECT_EQ(read->limit, c.limit) << c.json;
        EXPECT_EQ(read->source_id, c.source_id) << c.json;
    }
}

TEST(TypedJsonQuery, RefusalsCarryTheReaderMessages) {
    struct Case {
        const char* json;
        const char* message;
    };
    // keyword_only refuses null even though it has a default, because a default fills only an
    // absent member. An array takes between 1 and 5 elements, and an empty array and a six-element
    // one fail with different messages.
    const Case cases[] = {
        {R"({"limit":5})", "missing field `query`"},
        {R"({"query":null})", "invalid type: null, expected a string"},
        {R"({"query":"q","keyword_only":"x"})", "invalid type: string \"x\", expected a boolean"},
        {R"({"query":"q","keyword_only":null})", "invalid type: null, expected a boolean"},
        {R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"query":"q","limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"query":"q","kind":3})", "invalid type: integer `3`, expected a string"},
        {R"([])", "invalid length 0, expected struct Search with 5 elements"},
        {R"(["q",null,null,false,1,2])", "invalid length 6, expected fewer elements in array"},
        {R"("q")", "invalid type: string \"q\", expected struct Search"},
        {R"(true)", "invalid type: boolean `true`, expected struct Search"},
    };
    for (const Case& c : cases) {
        Result<Query> read = read_json<Query>(Json::parse(c.json));
        EXPECT_EQ(read.ok() ? "(ok)" : read.error().message(), c.message) << c.json;
    }
}

TEST(TypedJsonText, SyntaxFailuresDataFailuresPathsAndDuplicates) {
    struct Case {
        const char* text;
        bool ok;
        bool syntax;
        const char* with_path;  // for data failures
    };
    // Syntax failures cover empty text, an unclosed object, text after the value, and a byte that
    // is not valid UTF-8. Data failures prefix a path: a member name for an object, an index in
    // brackets for an array. A repeated record member is a data failure.
    const Case cases[] = {
        {R"({"query":"q"})", true, false, ""},
        {"  [\"q\"]\n", true, false, ""},
        {"", false, true, ""},
        {"{", false, true, ""},
        {R"({"query":"q"} x)", false, true, ""},
        {"{\"query\":\"\xff\"}", false, true, ""},
        {"{}", false, false, "missing field `query`"},
        {R"({"query":"q","limit":"9"})", false, false, "limit: invalid type: string \"9\", expected u64"},
        {R"(["q",null,7])", false, false, "[2]: invalid type: integer `7`, expected a string"},
        {R"({"query":"a","query":"b"})", false, false, "duplicate field `query`"},
        // Repeated keys that are no field are ignored like every unknown key.
        {R"({"query":"a","x":1,"x":2})", true, false, ""},
    };
    for (const Case& c : cases) {
        auto read = read_json_text<Query>(c.text);
        auto* failure = std::get_if<JsonTextFailure>(&read);
        ASSERT_EQ(failure == nullptr, c.ok) << c.text << ": " << (failure ? failure->with_path() : "");
        if (!failure) continue;
        EXPECT_EQ(failure->syntax, c.syntax) << c.text;
        EXPECT_FALSE(failure->message.empty());
        // Neither syntax nor data failures may keep the library's "[json.exception" prefix.
        EXPECT_EQ(failure->message.find("[json.exception"), std::string::npos) << failure->message;
        if (!c.syntax) {
            EXPECT_EQ(failure->with_path(), c.with_path) << c.text;
        }
    }
    // Read as plain Json, a repeated key keeps its first value, whereas Json::parse keeps the
    // last.
    auto first_kept = read_json_text<Json>(R"({"a":1,"a":{"b":2}})");
    ASSERT_TRUE(std::holds_alternative<Json>(first_kept));
    EXPECT_EQ(std::get<Json>(first_kept), Json::parse(R"({"a":1})"));
}

TEST(TypedJsonText, NestedRecordsReportTheirPath) {
    struct Case {
        const char* text;
        const char* with_path;
    };
    // Paths join member names with dots. A failure on the nested record itself carries the path of
    // the member that holds it, while a top-level member that is absent has no path. The array
    // form reports the index.
    const Case cases[] = {
        {R"({"installed":{"client_id":"x"}})", "installed: missing field `client_secret`"},
        {R"({"installed":{"client_id":1,"client_secret":""}})",
         "installed.client_id: invalid type: integer `1`, expected a string"},
        {R"({"installed":{"client_id":"a","client_id":"b","client_secret":""}})",
         "installed: duplicate field `client_id`"},
        {R"({"installed":"x"})", "installed: invalid type: string \"x\", expected struct GoogleClient"},
        {R"({"other":{}})", "missing field `installed`"},
        {R"([["id"]])", "[0]: invalid length 1, expected struct GoogleClient with 2 elements"},
    };
    for (const Case& c : cases) {
        auto read = read_json_text<ClientFile>(c.text);
        auto* failure = std::get_if<JsonTextFailure>(&read);
        ASSERT_NE(failure, nullptr) << c.text;
        EXPECT_EQ(failure->with_path(), c.with_path) << c.text;
    }
    // Unknown members are skipped at both levels, here more inside installed and x at the top.
    auto good = read_json_text<ClientFile>(R"({"installed":{"client_id":"id","client_secret":"","more":1},"x":2})");
    ASSERT_TRUE(std::holds_alternative<ClientFile>(good));
    EXPECT_EQ(std::get<ClientFile>(good).installed.client_id, "id");
}

TEST(TypedJsonText, RepeatedKeysCountOnlyInTheObjectThatHoldsThem) {
    struct Case {
        const char* text;
        const char* with_path;  // "" when the text reads
    };
    // A repeat is an error only in an object that is read as a record, and only while that object
    // is the kept value. Objects under ignored members, arrays of objects under ignored members,
    // and an earlier value that a repeat discarded do not count.
    const Case cases[] = {
        {R"([{"client_id":"a","client_secret":"","client_secret":"x"}])", "[0]: duplicate field `client_secret`"},
        // Repeats in an object that is never read as a record, or that was
        // itself dropped as a repeated value, change nothing.
        {R"({"x":{"installed":1,"installed":2},"installed":{"client_id":"a","client_secret":""}})", ""},
        {R"({"installed":{"client_id":"a","client_secret":""},"installed":{"client_id":"b","client_id":"c"}})",
         "duplicate field `installed`"},
        {R"({"installed":{"client_id":"a","client_secret":"","x":[{"k":1,"k":2}]}})", ""},
        {R"({"installed":{"client_id":"a","client_secret":"","x":[{"k":1,"k":2}],"client_id":"b"}})",
         "installed: duplicate field `client_id`"},
    };
    for (const Case& c : cases) {
        auto read = read_json_text<ClientFile>(c.text);
        auto* failure = std::get_if<JsonTextFailure>(&read);
        // An empty expected path means the text must read, so success and failure are compared in
        // one line.
        EXPECT_EQ(failure ? failure->with_path() : "", c.with_path) << c.text;
    }
}

// The builder's tree is the library's own wherever no key repeats.
TEST(TypedJsonText, DocumentsWithoutRepeatsMatchTheLibraryParse) {
    // Builds 120 nested levels that alternate between an array opened with null and an object with
    // a k array and an n member. It then closes them in reverse, with '}' for odd levels and ']'
    // for even ones, so every bracket pairs up.
    std::string deep = "{\"a\":[";
    for (int i = 0; i < 120; ++i) deep += i % 2 ? "{\"k\":[1,\"s\"],\"n\":" : "[null,";
    deep += "true";
    for (int i = 119; i >= 0; --i) deep += i % 2 ? "}" : "]";
    deep += "]}";
    const std::string texts[] = {R"({"b":[1,2.5,-3,true,null,"x"],"a":{"c":{},"d":[[],[{}]]}})", "7", deep};
    for (const std::string& text : texts) {
        auto parsed = parse_json_document(text);
        auto* document = std::get_if<JsonDocument>(&parsed);
        ASSERT_NE(document, nullptr) << text << ": " << std::get<JsonTextFailure>(parsed).message;
        // With no repeated key, the document's tree must equal the one Json::parse builds, and the
        // list of duplicates must be empty.
        EXPECT_EQ(document->value, Json::parse(text)) << text;
        EXPECT_TRUE(document->duplicates.empty());
    }
}

TEST(TypedJsonFound, DescribesValuesAsTheMessagesShowThem) {
    // The largest u64 prints as an integer. Floats always show a fractional part, so 1e21 is
    // written out in full with ".0". Strings are quoted with JSON escapes, and booleans sit in
    // backticks.
    EXPECT_EQ(describe_json_value(Json::parse("18446744073709551615")), "integer `18446744073709551615`");
    EXPECT_EQ(describe_json_value(Json::parse("-0.5")), "floating point `-0.5`");
    EXPECT_EQ(describe_json_value(Json::parse("1e21")), "floating point `1000000000000000000000.0`");
    EXPECT_EQ(describe_json_value(Json("a\"b\\c\n")), R"(string "a\"b\\c\n")");
    EXPECT_EQ(describe_json_value(Json(false)), "boolean `false`");
}

}  // namespace
}  // namespace tavrinel
