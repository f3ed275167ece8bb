// The page handlers: token substitution into the embedded index page and the
// fixed assets with their content types, streamed from the executable's own
// bytes rather than copied for each answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "http/socket_owner.hpp"
#include "recording_client.hpp"
#include "routes/asset_body.hpp"
#include "routes/page_routes.hpp"
#include "routes/routes.hpp"
#include "run_to_end.hpp"
#include "web_assets.hpp"

namespace tavrinel {
namespace {

using test_support::joined;
using test_support::lies_within;
using test_support::RecordingClient;
using test_support::run_to_end;

// What the client was sent: the header's Content-Length must match the bytes.
std::vector<std::string_view> streamed_pieces(const HttpResponse& res, RecordingClient& client) {
    // The bytes travel through the client's stream, so the response itself carries an empty body.
    EXPECT_TRUE(client.streamed());
    EXPECT_TRUE(res.body().empty());
    auto pieces = run_to_end(client.pieces());
    // The declared Content-Length and the length the client recorded must both equal what was
    // streamed.
    EXPECT_EQ(std::to_string(joined(pieces).size()), res[http::field::content_length]);
    EXPECT_EQ(joined(pieces).size(), client.streamed_length());
    return pieces;
}

TEST(PageIndex, CarriesTheRunningTokenInItsMetaElement) {
    const std::string page(web_assets::index_html());
    // Counts occurrences by resuming the search one past each hit, so overlapping matches would be
    // counted too.
    ASSERT_EQ(1u, [&] {
        std::size_t n = 0;
        for (auto at = page.find(kTokenPlaceholder); at != std::string::npos; at = page.find(kTokenPlaceholder, at + 1)) ++n;
        return n;
    }()) << "the page holds the placeholder exactly once";

    AppState state;
    state.token = std::string(64, 'a');
    RecordingClient client;
    const HttpResponse res = handle_index(state, client);
    EXPECT_EQ(http::status::ok, res.result());
    EXPECT_EQ("text/html; charset=utf-8", res[http::field::content_type]);
    const auto pieces = streamed_pieces(res, client);
    const std::string body = joined(pieces);
    // The meta element carries the token verbatim because an all-letter token is unchanged by
    // escaping.
    EXPECT_NE(std::string::npos, body.find("<meta name=\"tavrinel-token\" content=\"" + state.token + "\">"));
    EXPECT_EQ(std::string::npos, body.find(kTokenPlaceholder));
    // Everything but the placeholder is unchanged, and sent from the page's own bytes.
    EXPECT_EQ(render_index(page, state.token), body);
    // Pieces other than the token must point into the embedded page's memory, which shows the page
    // text was not copied for this answer.
    for (std::string_view piece : pieces) {
        if (piece != state.token) {
            EXPECT_TRUE(lies_within(piece, web_assets::index_html()));
        }
    }
}

TEST(PageIndex, GoesOnlyToTheEnginesOwnUserOrRoot) {
    AppState state;
    state.token = std::string(64, 'f');
    struct Case {
        const char* name;
        Result<uid_t> owner;
        bool served;
    };
    // Picks a uid different from the test's own effective one, so the another-user case can never
    // match it.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    const Case cases[] = {
        {"engine's own user", ::geteuid(), true},
        {"root", 0, true},
        {"another user", other, false},
        {"owner not found", Error(std::string(kPeerSocketGone)), false},
    };
    for (const auto& c : cases) {
        RecordingClient client;
        // handle_index_for_peer serves the page only when the peer's owner is the engine's
        // effective user or 0; a different uid or an error Result gets a forbidden answer.
        const HttpResponse res = handle_index_for_peer(state, c.owner, client);
        if (c.served) {
            EXPECT_EQ(http::status::ok, res.result()) << c.name;
            // A served answer streams the same bytes that render_index makes from the embedded
            // page and the token.
            EXPECT_EQ(render_index(web_assets::index_html(), state.token), joined(streamed_pieces(res, client)))
                << c.name;
        } else {
            // A refusal streams nothing and answers with the fixed plain-text kIndexOwnerOnly
            // body.
            EXPECT_FALSE(client.streamed()) << c.name;
            EXPECT_EQ(http::status::forbidden, res.result()) << c.name;
            EXPECT_EQ("text/plain; charset=utf-8", res[http::field::content_type]) << c.name;
            EXPECT_EQ(kIndexOwnerOnly, res.body()) << c.name;
        }
    }
}

// escape_html_attribute turns quote, apostrophe, angle brackets and ampersand into entities and
// leaves letters and digits alone. render_index writes that escaped form at every placeholder, in
// attributes and text alike.
TEST(PageIndex, EscapesAHandWrittenTokenAsAnAttributeValue) {
    struct Case {
        std::string token;
        std::string written;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"x\"><script>alert(1)</script>&'", "x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, escape_html_attribute(c.token));
        // The template holds the placeholder twice, so both occurrences must be replaced.
        const std::string page = render_index("<a b=\"__TAVRINEL_TOKEN__\">__TAVRINEL_TOKEN__</a>", c.token);
        EXPECT_EQ("<a b=\"" + c.written + "\">" + c.written + "</a>", page);
    }
}

// Each handler takes only the client and streams its asset with a fixed content type, and each
// piece points into the asset's own bytes.
TEST(PageAssets, ServeTheirFixedBytesWithTheirTypesStraightFromTheExecutable) {
    struct Case {
        HttpResponse (*handler)(ClientConnection&);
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
        RecordingClient client;
        const HttpResponse res = c.handler(client);
        EXPECT_EQ(http::status::ok, res.result());
        EXPECT_EQ(c.type, res[http::field::content_type]);
        // A non-empty asset keeps the byte comparisons and the lies_within checks from passing on
        // nothing.
        EXPECT_FALSE(c.bytes.empty());
        const auto pieces = streamed_pieces(res, client);
        EXPECT_EQ(c.bytes, joined(pieces));
        for (std::string_view piece : pieces) EXPECT_TRUE(lies_within(piece, c.bytes)) << c.type;
    }
    // The image is a PNG: signature, then a 1024 x 1024, 8-bit RGBA header.
    const auto png = web_assets::brand_png();
    // The size check comes first so the two substr reads stay inside the data.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string_view("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
    EXPECT_EQ(std::string_view("\0\0\x04\0\0\0\x04\0\x08\x06", 10), png.substr(16, 10));
}

// Through the UI router and its guard, as a connection asks for them: the
// answer holds no copy of the bytes, which the connection sends from the
// executable (so many answers that nobody reads cost no memory of their own).
TEST(PageAssets, TheUiRouterStreamsThemWithoutACopy) {
    // The router is built from shared state, and the requests below name the same port in their
    // Host header as ui_port.
    auto state = std::make_shared<AppState>();
    state->token = std::string(64, 'b');
    state->ui_port = 4242;
    const auto router = build_ui_router(state);
    struct Case {
        const char* target;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"/brand.png", web_assets::brand_png()},
        {"/style.css", web_assets::style_css()},
        {"/app.js", web_assets::app_js()},
        {"/connections.js", web_assets::connections_js()},
    };
    for (const Case& c : cases) {
        // GET and HEAD alike must stream the full asset through the router, with a matching
        // Content-Length and no-store cache control, rather than from a copy.
        for (const http::verb method : {http::verb::get, http::verb::head}) {
            HttpHeader header;
            header.method(method);
            header.target(c.target);
            header.set(http::field::host, "127.0.0.1:4242");
            test_support::NoBody no_body;
            RecordingClient client;
            HttpResponse res = run_to_end(router->serve(header, no_body, &client));
            EXPECT_EQ(http::status::ok, res.result()) << c.target;
            EXPECT_EQ("no-store", res["cache-control"]) << c.target;
            const auto pieces = streamed_pieces(res, client);
            EXPECT_EQ(c.bytes, joined(pieces)) << c.target;
            for (std::string_view piece : pieces) EXPECT_TRUE(lies_within(piece, c.bytes)) << c.target;
        }
    }
}

}  // namespace
}  // namespace tavrinel
