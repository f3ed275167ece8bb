/*
 * Checks three encoders against fixed expected values. Random version-4 UUIDs are checked in
 * hyphenated and compact text, SHA-256 digests both in one call and streamed in pieces, and Base64
 * in its standard padded alphabet and its URL-safe unpadded one.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"

namespace tavrinel {
namespace {

TEST(Uuid, VersionFourInBothForms) {
    const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid id = Uuid::new_v4();
        std::string text = id.hyphenated();
        EXPECT_TRUE(std::regex_match(text, hyphenated)) << text;
        std::string compact = text;
        std::erase(compact, '-');
        EXPECT_EQ(id.simple(), compact);
        seen.insert(text);
    }
    // All 64 texts must be distinct, so any repeated value among the draws fails the test.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Sha256, KnownDigestsOneShotAndStreaming) {
    EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::string million(1'000'000, 'a');
    Sha256 streaming;
    // 4093 is not a multiple of the 64-byte block, so the pieces end at a different offset in each
    // block. The last piece is shorter because substr stops at the end of the string.
    for (std::size_t at = 0; at < million.size(); at += 4093)
        streaming.update(std::string_view(million).substr(at, 4093));
    EXPECT_EQ(to_hex(streaming.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Base64, StandardPaddedAndUrlSafeUnpadded) {
    struct Case {
        std::string input;
        std::string standard;
        std::string url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    // Inputs of 1, 2 and 3 bytes cover both padding lengths and none. The URL-safe form drops the
    // '=' and swaps '+' and '/' for '-' and '_'.
    for (const Case& c : cases) {
        EXPECT_EQ(base64_encode(c.input), c.standard) << c.input;
        EXPECT_EQ(base64url_encode_nopad(c.input), c.url) << c.input;
    }
}

}  // namespace
}  // namespace tavrinel
