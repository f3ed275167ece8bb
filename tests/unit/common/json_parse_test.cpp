#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/json_parse.hpp"
#include "common/typed_json.hpp"

namespace tavrinel {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string nested_arrays(std::size_t depth) { return repeat("[", depth) + repeat("]", depth); }

// The outcome of one parser as text: "ok" or its message.
std::string outcome_of_plain(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed.ok() ? "ok" : parsed.error().message();
}

std::string outcome_of_document(std::string_view text) {
    auto parsed = parse_json_document(text);
    if (auto* failure = std::get_if<JsonTextFailure>(&parsed)) {
        EXPECT_TRUE(failure->syntax);
        return failure->message;
    }
    return "ok";
}

TEST(JsonNesting, BothParsersAcceptTheLimitAndRefuseOneLevelMore) {
    struct Case {
        std::string text;
        std::string outcome;  // "ok", the exact message, or "syntax" for the library's own
    };
    const std::string object_level = R"({"a":)";
    const Case cases[] = {
        {nested_arrays(kJsonNestingLimit), "ok"},
        {nested_arrays(kJsonNestingLimit + 1), "recursion limit exceeded at line 1 column 129"},
        {repeat(object_level, 128) + "1" + repeat("}", 128), "ok"},
        {repeat(object_level, 129) + "1" + repeat("}", 129), "recursion limit exceeded at line 1 column 641"},
        // Mixed levels, white space and line breaks before the bracket that goes too deep.
        {"{\"k\": [\n" + repeat(" [\n", 126) + "  {}" + repeat("]", 126) + "]}",
         "recursion limit exceeded at line 128 column 3"},
        // Brackets inside strings, escaped quotes included, are no levels.
        {R"(["\"[[[[)" + repeat("[{", 300) + R"("])", "ok"},
        // Far beyond the limit: stopped at the limit, never built.
        {nested_arrays(100'000), "recursion limit exceeded at line 1 column 129"},
        {repeat(object_level, 60'000), "recursion limit exceeded at line 1 column 641"},
        // A fault before the deep part is the library's syntax error.
        {"[1 x" + nested_arrays(300), "syntax"},
        {"[]" + nested_arrays(300), "syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        for (const std::string& outcome : {outcome_of_plain(c.text), outcome_of_document(c.text)}) {
            if (c.outcome == "syntax") {
                EXPECT_NE(outcome.find("syntax error"), std::string::npos) << outcome;
                EXPECT_EQ(outcome.find("[json.exception"), std::string::npos) << outcome;
            } else {
                EXPECT_EQ(outcome, c.outcome);
            }
        }
    }
}

TEST(JsonNesting, ValuesWithinTheLimitParseAsTheLibraryParsesThem) {
    const std::string texts[] = {
        R"({"b":[1,2.5,-3,true,null,"x"],"a":{"c":{}}})",
        " [ 18446744073709551615 , -9223372036854775808 , 1e300 ] ",
        R"({"k":1,"k":2})",  // the library keeps the last of repeated keys
        R"("caf\u00e9 \ud83d\ude00")",
        nested_arrays(kJsonNestingLimit),
    };
    for (const std::string& text : texts) {
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, Json::parse(text)) << text;
    }
}

TEST(JsonNumberTexts, KeepsTheWrittenTextOfFloatingPointNumbersNearTheTop) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> kept;
    };
    const Case cases[] = {
        // Integers within 64 bits are exact and not kept; beyond them, fractions and exponents are.
        {R"({"id":123456789012345678901234567890,"a":7,"b":-9223372036854775808,"c":1E+2,"d":0.10})",
         {{"/id", "123456789012345678901234567890"}, {"/c", "1E+2"}, {"/d", "0.10"}}},
        // Two levels by default: the members of a batch's objects, not what lies deeper.
        {R"([{"id":1.5},{"id":"x"},{"id":2.50,"p":{"q":3.0}},4.0])",
         {{"/0/id", "1.5"}, {"/2/id", "2.50"}, {"/3", "4.0"}}},
        {R"({"params":{"id":1.0,"deeper":{"id":2.0}}})", {{"/params/id", "1.0"}}},
        // A repeated key keeps the last value, and the text goes with it.
        {R"({"id":1.0,"id":2})", {}},
        {R"({"id":2,"id":3.00})", {{"/id", "3.00"}}},
        // Keys are escaped as JSON pointers.
        {R"({"a/b~c":1.0})", {{"/a~1b~0c", "1.0"}}},
        {"1.0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        NumberTexts texts;
        auto parsed = parse_json(c.text, &texts);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(*parsed, Json::parse(c.text));
        EXPECT_EQ(texts.by_pointer, c.kept);
    }
    NumberTexts top_only;
    top_only.levels = 1;
    ASSERT_TRUE(parse_json(R"({"id":1.0,"a":[2.0]})", &top_only).ok());
    EXPECT_EQ(top_only.by_pointer, (std::map<std::string, std::string>{{"/id", "1.0"}}));
}

TEST(JsonNesting, ReaderMessagesLoseTheLibraryPrefix) {
    EXPECT_EQ(json_reader_message("[json.exception.parse_error.101] parse error at line 1"), "parse error at line 1");
    EXPECT_EQ(json_reader_message("plain"), "plain");
    auto parsed = parse_json("{");
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().message().starts_with("parse error at line 1, column 2: syntax error"))
        << parsed.error().message();
}

}  // namespace
}  // namespace tavrinel
