/*
 * Unit checks of the request guards for the two HTTP listeners and of the response header
 * hardening. Each case builds a header with make_header, then wraps it with a path and an optional
 * query in a GuardRequest. It then asks ui_guard_refusal or mcp_guard_refusal for a refusal
 * response; an empty result means the request may pass. The keys from keys_on carry the
 * 64-character token and the port that Host and Origin values must name.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/guards.hpp"

namespace tavrinel {
namespace {

// Sixty-four characters long, so substr(1) and substr(0, 63) below each give a token one character
// short.
const std::string kToken(64, 'a');

// Always a GET to target. Fields are inserted in order, so a repeated name stays as separate
// headers.
HttpHeader make_header(std::initializer_list<std::pair<std::string, std::string>> fields,
                       std::string target = "/") {
    HttpHeader header;
    header.method(http::verb::get);
    header.target(target);
    for (const auto& [name, value] : fields) header.insert(name, value);
    return header;
}

GuardKeys keys_on(std::uint16_t port) { return GuardKeys{kToken, port}; }

TEST(BearerMatches, ComparesTheFirstAuthorizationHeaderExactly) {
    struct Case {
        std::vector<std::string> values;
        bool expected;
    };
    // Only the first Authorization header counts. The scheme word is case sensitive, it takes
    // exactly one space, and the rest must equal the whole token. A second, matching header cannot
    // rescue a wrong first one.
    const Case cases[] = {
        {{"Bearer " + kToken}, true},
        {{}, false},
        {{"bearer " + kToken}, false},
        {{"Bearer  " + kToken}, false},
        {{"Bearer " + kToken + "x"}, false},
        {{"Bearer " + kToken.substr(1)}, false},
        {{"Bearer"}, false},
        {{""}, false},
        {{"Bearer " + kToken, "Bearer wrong"}, true},
        {{"Bearer wrong", "Bearer " + kToken}, false},
    };
    for (const auto& c : cases) {
        HttpHeader header = make_header({});
        for (const auto& v : c.values) header.insert(http::field::authorization, v);
        EXPECT_EQ(bearer_matches(header, kToken), c.expected) << (c.values.empty() ? "(none)" : c.values[0]);
    }
}

TEST(BearerMatches, AValueOutsideVisibleAsciiCountsAsEmpty) {
    // A token that is itself empty-equivalent must not be matched by junk bytes.
    HttpHeader header = make_header({{"Authorization", "Bearer \x80"}});
    // The value holds a byte outside visible ASCII, so header_text reads it as empty, and it
    // cannot match even a token made of that same byte.
    EXPECT_FALSE(bearer_matches(header, "\x80"));
    EXPECT_EQ(header_text(header, http::field::authorization), "");
    HttpHeader tabbed = make_header({{"Authorization", "Bearer\ta"}});
    // A tab inside a value is still kept as it is.
    EXPECT_EQ(header_text(tabbed, http::field::authorization), "Bearer\ta");
}

TEST(UiGuard, HostAndOriginAllowLists) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        std::optional<http::status> refusal;
    };
    const Case cases[] = {
        {"127.0.0.1:4242", std::nullopt, std::nullopt},
        {"localhost:4242", std::nullopt, std::nullopt},
        {"localhost", std::nullopt, http::status::forbidden},
        {"LOCALHOST:4242", std::nullopt, http::status::forbidden},
        {"127.0.0.1:4243", std::nullopt, http::status::forbidden},
        {"[::1]:4242", std::nullopt, http::status::forbidden},
        {std::nullopt, std::nullopt, http::status::forbidden},
        {"127.0.0.1:4242", "http://localhost:4242", std::nullopt},
        {"127.0.0.1:4242", "http://127.0.0.1:4242", std::nullopt},
        {"127.0.0.1:4242", "https://localhost:4242", http::status::forbidden},
        {"127.0.0.1:4242", "http://127.0.0.1", http::status::forbidden},
        {"127.0.0.1:4242", "null", http::status::forbidden},
        {"127.0.0.1:4242", "", http::status::forbidden},
    };
    const GuardKeys keys = keys_on(4242);
    for (const auto& c : cases) {
        HttpHeader header = make_header({});
        if (c.host) header.insert(http::field::host, *c.host);
        if (c.origin) header.insert(http::field::origin, *c.origin);
        auto refusal = ui_guard_refusal(keys, GuardRequest{header, "/", std::nullopt});
        std::string label = c.host.value_or("(no host)") + " / " + c.origin.value_or("(no origin)");
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << label;
        if (refusal) {
            EXPECT_EQ(refusal->result(), *c.refusal) << label;
            // Refusals from this guard carry no body and no Content-Security-Policy header.
            EXPECT_TRUE(refusal->body().empty());
            EXPECT_EQ(refusal->find("content-security-policy"), refusal->end());
        }
    }
}

TEST(UiGuard, TokenRulesUnderApi) {
    struct Case {
        std::string path;
        std::optional<std::string> query;
        bool bearer;
        bool passes;
    };
    const std::string t = kToken;
    // Paths under /api/ need a token, while /api itself and paths outside it pass. Only the exact
    // path /api/sources/x/media also takes the token from the query, and only from the first token
    // parameter. That value is compared as written, so a percent escape in place of one character
    // fails. The artifact path accepts only the Bearer header.
    const Case cases[] = {
        {"/", std::nullopt, false, true},
        {"/health", std::nullopt, false, true},
        {"/oauth/google/callback", std::nullopt, false, true},
        {"/api", std::nullopt, false, true},
        {"/api/", std::nullopt, false, false},
        {"/api/summary", std::nullopt, false, false},
        {"/api/summary", std::nullopt, true, true},
        {"/api/nothing/here", std::nullopt, false, false},
        {"/api/sources/x/media", "token=" + t, false, true},
        {"/api/sources/x/media", "a=1&token=" + t, false, true},
        {"/api/sources/x/media", "token=wrong&token=" + t, false, false},
        {"/api/sources/x/media", "token=wrong&token=" + t, true, true},
        {"/api/sources/x/media", "token=" + t + "x", false, false},
        {"/api/sources/x/media", "token=" + t.substr(0, 63), false, false},
        {"/api/sources/x/media", "token=", false, false},
        {"/api/sources/x/media", "token=" + t.substr(0, 10) + "%61" + t.substr(11), false, false},
        {"/api/sources/x/media", "", false, false},
        {"/api/sources/x/media", std::nullopt, false, false},
        {"/api/sources/x/media", std::nullopt, true, true},
        {"/api/sources/x/media/", "token=" + t, false, false},
        {"/api/evidence/x/artifact", "token=" + t, false, false},
        {"/api/evidence/x/artifact", "token=" + t, true, true},
    };
    const GuardKeys keys = keys_on(4242);
    for (const auto& c : cases) {
        HttpHeader header = make_header({{"Host", "127.0.0.1:4242"}});
        if (c.bearer) header.insert(http::field::authorization, "Bearer " + t);
        auto refusal = ui_guard_refusal(keys, GuardRequest{header, c.path, c.query});
        EXPECT_EQ(!refusal.has_value(), c.passes) << c.path << "?" << c.query.value_or("(none)");
        if (refusal) {
            // Token refusals here are always 401, whatever the path.
            EXPECT_EQ(refusal->result(), http::status::unauthorized);
        }
    }
}

TEST(UiGuard, SecurityHeadersReplaceHandlerValuesButKeepTheFramedMediaPolicy) {
    HttpResponse plain = text_response(http::status::ok, "x");
    plain.set("Cache-Control", "max-age=60");
    plain.set("content-security-policy", "default-src *");
    // Cache-Control and Content-Security-Policy values set by the handler are replaced, not added
    // to.
    set_security_headers(plain);
    EXPECT_EQ(plain["cache-control"], "no-store");
    EXPECT_EQ(plain["x-content-type-options"], "nosniff");
    EXPECT_EQ(plain["content-security-policy"], kContentSecurityPolicy);
    // Pins the length of the policy text, so any edit to it shows up here.
    EXPECT_EQ(kContentSecurityPolicy.size(), 168u);
    // Exactly one cache-control field remains after the replacement.
    EXPECT_EQ(std::distance(plain.equal_range("cache-control").first, plain.equal_range("cache-control").second), 1);

    HttpResponse media = bytes_response(http::status::ok, "application/pdf", "%PDF");
    media.set("content-security-policy", kFramedMediaContentSecurityPolicy);
    // The framed-media policy is the one handler value that the hardening leaves in place.
    set_security_headers(media);
    EXPECT_EQ(media["content-security-policy"], kFramedMediaContentSecurityPolicy);
}

TEST(McpGuard, TokenThenOrigin) {
    struct Case {
        std::string path;
        bool bearer;
        std::optional<std::string> origin;
        std::optional<http::status> refusal;
    };
    // The token is checked before the origin. Without it, even an allowed origin gets 401. With
    // it, any origin other than the two exact HTTPS ones gets 403, including a trailing slash or
    // the UI's own origin. Only the exact path /health skips both checks, and another path with a
    // token and no origin passes.
    const Case cases[] = {
        {"/health", false, "http://evil.example", std::nullopt},
        {"/health/", false, std::nullopt, http::status::unauthorized},
        {"/mcp", false, std::nullopt, http::status::unauthorized},
        {"/mcp", false, "https://chatgpt.com", http::status::unauthorized},
        {"/mcp", true, std::nullopt, std::nullopt},
        {"/mcp", true, "https://chatgpt.com", std::nullopt},
        {"/mcp", true, "https://chat.openai.com", std::nullopt},
        {"/mcp", true, "https://chatgpt.com/", http::status::forbidden},
        {"/mcp", true, "http://localhost:4242", http::status::forbidden},
        {"/other", true, std::nullopt, std::nullopt},
    };
    const GuardKeys keys = keys_on(4242);
    for (const auto& c : cases) {
        HttpHeader header = make_header({});
        if (c.bearer) header.insert(http::field::authorization, "Bearer " + kToken);
        if (c.origin) header.insert(http::field::origin, *c.origin);
        auto refusal = mcp_guard_refusal(keys, GuardRequest{header, c.path, std::nullopt});
        std::string label = c.path + " " + c.origin.value_or("(no origin)");
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value()) << label;
        if (!refusal) continue;
        EXPECT_EQ(refusal->result(), *c.refusal) << label;
        // A 401 tells the client which scheme to use and explains itself in JSON, while a 403 has
        // an empty body.
        if (*c.refusal == http::status::unauthorized) {
            EXPECT_EQ((*refusal)["www-authenticate"], "Bearer realm=\"Tavrinel\"");
            EXPECT_EQ((*refusal)["content-type"], "application/json");
            EXPECT_EQ(refusal->body(), R"({"error":"A Tavrinel connection token is required"})");
        } else {
            EXPECT_TRUE(refusal->body().empty());
        }
    }
}

}  // namespace
}  // namespace tavrinel
