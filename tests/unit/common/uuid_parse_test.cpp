/*
 * Pins parse_uuid's contract. It accepts the hyphenated, bare 32-digit, braced and urn:uuid: forms
 * in any letter case, and each of them comes back in the lowercase hyphenated form. Each refusal's
 * message names one cause: the length, the group count, a group's length or a bad character.
 */
#include <gtest/gtest.h>

#include "common/uuid_parse.hpp"

namespace tavrinel {
namespace {

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The urn:uuid: prefix is matched without regard to case, just like the hex digits.
    for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        Result<std::string> parsed = parse_uuid(text);
        // ASSERT stops at the first refused form and prints the parser's own message.
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, canonical) << text;
    }
}

TEST(UuidParse, RefusalsNameWhatIsWrong) {
    struct Case {
        std::string text;
        std::string message;
    };
    // An all-hex string of the wrong length reports its length. A hyphenated string reports its
    // group count or a group's length, with groups 8-4-4-4-12 numbered from 0. Braces around the
    // bare form count as one group, and an unpaired brace is a bad character. Positions count from
    // the start of the whole input: the z at offset 34 of the UUID, after the 9-character
    // urn:uuid: prefix, is reported at 43, and a two-byte character is shown whole.
    const Case cases[] = {
        {"", "invalid length: found 0"},
        {"not-a-uuid", "invalid character: found `n` at 0"},
        {"67e55044", "invalid length: found 8"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
        {std::string(46, 'a'), "invalid length: found 46"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-924-7bb680e5fe0c8", "invalid group length in group 3: expected 4, found 3"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 35"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 0"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0z8", "invalid character: found `z` at 43"},
        {"67e55044-10b1-426f-9247-bb680e5f\u00e9c8", "invalid character: found `\u00e9` at 32"},
        {"../../../../etc/passwd", "invalid character: found `.` at 0"},
    };
    for (const Case& c : cases) {
        Result<std::string> parsed = parse_uuid(c.text);
        // A wrongly accepted input shows as (ok), instead of calling error() on a success.
        EXPECT_EQ(parsed.ok() ? "(ok)" : parsed.error().message(), c.message) << c.text;
    }
}

}  // namespace
}  // namespace tavrinel
