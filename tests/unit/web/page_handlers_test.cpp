// The page handlers: token substitution into the embedded index page and the
// fixed assets with their content types.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "app/app_state.hpp"
#include "main/page_handlers.hpp"
#include "main/socket_owner.hpp"
#include "web_assets.hpp"

namespace tavrinel {
namespace {

// Counts the placeholder by restarting find one position past each match, so the page must contain
// it exactly once for the length check at the end to hold.
TEST(PageIndex, CarriesTheRunningTokenInItsMetaElement) {
    const std::string page(web_assets::index_html());
    ASSERT_EQ(1u, [&] {
        std::size_t n = 0;
        for (auto at = page.find(kTokenPlaceholder); at != std::string::npos; at = page.find(kTokenPlaceholder, at + 1)) ++n;
        return n;
    }()) << "the page holds the placeholder exactly once";

    AppState state;
    // A 64-character token makes any change in the body length easy to see: the body grows by 64
    // minus the placeholder's length.
    state.token = std::string(64, 'a');
    const HttpResponse res = handle_index(state);
    EXPECT_EQ(http::status::ok, res.result());
    EXPECT_EQ("text/html; charset=utf-8", res[http::field::content_type]);
    EXPECT_NE(std::string::npos, res.body().find("<meta name=\"tavrinel-token\" content=\"" + state.token + "\">"));
    EXPECT_EQ(std::string::npos, res.body().find(kTokenPlaceholder));
    // Everything but the placeholder is unchanged.
    EXPECT_EQ(page.size() - kTokenPlaceholder.size() + state.token.size(), res.body().size());
}

// The owner is a Result<uid_t>; the page is served only when it equals this process's effective
// uid or 0, and a lookup error is treated the same as a stranger.
TEST(PageIndex, GoesOnlyToTheEnginesOwnUserOrRoot) {
    AppState state;
    state.token = std::string(64, 'f');
    struct Case {
        const char* name;
        Result<uid_t> owner;
        bool served;
    };
    // Picks a uid that is surely not the current one: 65534 unless the test itself runs as 65534,
    // in which case 65533.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const Case cases[] = {
        {"engine's own user", ::geteuid(), true},
        {"root", 0, true},
        {"another user", other, false},
        {"owner not found", Error(std::string(kPeerSocketGone)), false},
    };
    for (const auto& c : cases) {
        const HttpResponse res = handle_index_for_peer(state, c.owner);
        if (c.served) {
            EXPECT_EQ(http::status::ok, res.result()) << c.name;
            // A page that is served must match handle_index byte for byte, so the owner check adds
            // nothing to the body.
            EXPECT_EQ(handle_index(state).body(), res.body()) << c.name;
        } else {
            EXPECT_EQ(http::status::forbidden, res.result()) << c.name;
            EXPECT_EQ("text/plain; charset=utf-8", res[http::field::content_type]) << c.name;
            EXPECT_EQ(kIndexOwnerOnly, res.body()) << c.name;
        }
    }
}

TEST(PageIndex, EscapesAHandWrittenTokenAsAnAttributeValue) {
    struct Case {
        std::string token;
        std::string written;
    };
    // The second case covers every character that is replaced: the double quote becomes &quot;, >
    // becomes &gt;, < becomes &lt;, & becomes &amp;, and the single quote becomes &#39;.
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"x\"><script>alert(1)</script>&'", "x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, escape_html_attribute(c.token));
        // Both occurrences of the literal placeholder are replaced with the same escaped token, in
        // the attribute and in the element text.
        const std::string page = render_index("<a b=\"__TAVRINEL_TOKEN__\">__TAVRINEL_TOKEN__</a>", c.token);
        EXPECT_EQ("<a b=\"" + c.written + "\">" + c.written + "</a>", page);
    }
}

TEST(PageAssets, ServeTheirFixedBytesWithTheirTypes) {
    struct Case {
        // Each case pairs an argument-free handler with the embedded bytes it must return and the
        // exact Content-Type header.
        HttpResponse (*handler)();
        std::string_view bytes;
        const char* type;
    };
    const Case cases[] = {
        {&handle_style_css, web_assets::style_css(), "text/css; charset=utf-8"},
        {&handle_app_js, web_assets::app_js(), "application/javascript"},
        {&handle_connections_js, web_assets::connections_js(), "application/javascript"},
        {&handle_brand_png, web_assets::brand_png(), "image/png"},
    };
    for (const auto& c : cases) {
        const HttpResponse res = c.handler();
        EXPECT_EQ(http::status::ok, res.result());
        EXPECT_EQ(c.type, res[http::field::content_type]);
        // The non-empty check keeps an empty embedded asset from passing only because it equals an
        // empty body.
        EXPECT_FALSE(c.bytes.empty());
        EXPECT_EQ(c.bytes, res.body());
    }
    // The image is a PNG: signature, then a 1024 x 1024, 8-bit RGBA header.
    const auto png = web_assets::brand_png();
    // The header fields read below end at byte 25, so at least 26 bytes are needed; more than 33
    // also covers the rest of the IHDR chunk with its CRC.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string_view("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
    // Offset 16 skips the 8-byte signature plus the IHDR chunk's 4-byte length and 4-byte type;
    // the next bytes are width 0x400, height 0x400, bit depth 8 and colour type 6.
    EXPECT_EQ(std::string_view("\0\0\x04\0\0\0\x04\0\x08\x06", 10), png.substr(16, 10));
}

}  // namespace
}  // namespace tavrinel
