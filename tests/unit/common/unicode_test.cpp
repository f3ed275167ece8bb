/*
 * Table-driven checks of the White_Space helpers and the UTF-8 validator. Trimming and splitting
 * must treat every Unicode White_Space code point, ASCII or not, as space, and must leave other
 * invisible characters such as U+200B alone. utf8_length must count scalar values, not bytes.
 */
#include <gtest/gtest.h>

#include "common/unicode.hpp"

namespace tavrinel {
namespace {

TEST(UnicodeWhiteSpace, TrimsEveryWhiteSpaceCharacterButNoOther) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  plain  ", "plain"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u00a0\u3000wide\u2028\u2029", "wide"},
        {"\u0085\u1680\u202f\u205f mixed \u2000\u200a", "mixed"},
        {"\u200bzero width\u200b", "\u200bzero width\u200b"},  // U+200B is not White_Space
        {"inner  space", "inner  space"},
        {"   ", ""},
        {"", ""},
    };
    // The input is streamed as the failure label, so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.input), c.trimmed) << c.input;
}

TEST(UnicodeWhiteSpace, SplitsAtRunsAndDropsEmptyPieces) {
    auto pieces = split_white_space("\u3000alpha \u00a0 beta\tgamma\n");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "alpha");
    EXPECT_EQ(pieces[1], "beta");
    EXPECT_EQ(pieces[2], "gamma");
    EXPECT_TRUE(split_white_space(" \u2003 ").empty());
}

TEST(UnicodeText, ValidityAndScalarCount) {
    EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated sequence
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong form
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    // h, the accented e, l, l, o, the space and the emoji make 7 scalar values, although the
    // string takes 11 bytes (1+2+1+1+1+1+4).
    EXPECT_EQ(utf8_length("h\u00e9llo \U0001F600"), 7u);
}

}  // namespace
}  // namespace tavrinel
