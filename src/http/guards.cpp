/*
 * The UI guard checks Host, then Origin, then, on /api/ paths, a token from the media query or the
 * bearer header, and stamps security headers on what passes. The MCP guard lets /health through
 * and otherwise needs the bearer token and an allowed Origin. Every token goes through
 * secret_equals.
 */
#include "http/guards.hpp"

#include <string>

#include "common/sha256.hpp"

namespace tavrinel {

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kMediaSuffix = "/media";
constexpr std::string_view kTokenKey = "token=";

// Tab is the only control byte let through; 0x7F and every non-ASCII byte fail, so header_text
// then returns empty.
bool is_header_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

bool is_one_of_ui_hosts(std::string_view value, std::uint16_t port, std::string_view prefix) {
    const std::string port_text = std::to_string(port);
    for (std::string_view host : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
        std::string allowed = std::string(prefix) + std::string(host) + port_text;
        if (value == allowed) return true;
    }
    return false;
}

// This is the one refusal with a body: a JSON error plus a Bearer challenge in WWW-Authenticate.
HttpResponse mcp_unauthorized() {
    HttpResponse response = json_response(http::status::unauthorized, Json{{"error", kMcpTokenRequired}});
    response.set(http::field::www_authenticate, "Bearer realm=\"Tavrinel\"");
    return response;
}

}  // namespace

std::string_view header_text(const HttpHeader& header, http::field name) {
    auto it = header.find(name);  // the first field of that name
    if (it == header.end()) return {};
    std::string_view value = it->value();
    return is_header_text(value) ? value : std::string_view{};
}

bool secret_equals(std::string_view presented, std::string_view expected) {
    // Digests first, so that neither the length nor the first differing byte of
    // the presented text shows in the time taken.
    const Digest a = sha256(presented);
    const Digest b = sha256(expected);
    // OR-ing each byte's difference visits all 32 bytes whatever they hold, and any mismatch
    // leaves a bit set.
    unsigned difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
    return difference == 0;
}

bool bearer_matches(const HttpHeader& header, std::string_view token) {
    // An absent or non-text header reads as empty and fails like a wrong one.
    std::string_view presented = header_text(header, http::field::authorization);
    std::string expected = "Bearer ";
    expected += token;
    return secret_equals(presented, expected);
}

bool media_token_matches(std::string_view path, std::optional<std::string_view> query,
                         std::string_view token) {
    if (!path.ends_with(kMediaSuffix) || !query) return false;
    std::string_view rest = *query;
    // For example, "a=1&token=x" yields "a=1" and then "token=x", whose value "x" is compared with
    // the token.
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        // The first "token=" piece decides; later ones are never looked at.
        if (piece.starts_with(kTokenKey)) return secret_equals(piece.substr(kTokenKey.size()), token);
        if (amp == std::string_view::npos) return false;
        rest.remove_prefix(amp + 1);
    }
}

std::optional<HttpResponse> ui_guard_refusal(const GuardKeys& keys, const GuardRequest& request) {
    // A missing or non-text Host reads as empty and is refused with 403.
    if (!is_one_of_ui_hosts(header_text(request.header, http::field::host), keys.ui_port, ""))
        return empty_response(http::status::forbidden);
    // find() lets an absent Origin pass, while one that is present but empty or non-text is
    // refused.
    if (request.header.find(http::field::origin) != request.header.end() &&
        !is_one_of_ui_hosts(header_text(request.header, http::field::origin), keys.ui_port, "http://"))
        return empty_response(http::status::forbidden);
    // Only /api/ paths need the token, and the media query token is tried before the bearer
    // header.
    if (request.path.starts_with(kApiPrefix) && !media_token_matches(request.path, request.query, keys.token) &&
        !bearer_matches(request.header, keys.token))
        return empty_response(http::status::unauthorized);
    return std::nullopt;
}

std::optional<HttpResponse> mcp_guard_refusal(const GuardKeys& keys, const GuardRequest& request) {
    // /health skips both the token check and the Origin check.
    if (request.path == "/health") return std::nullopt;
    if (!bearer_matches(request.header, keys.token)) return mcp_unauthorized();
    if (request.header.find(http::field::origin) != request.header.end()) {
        std::string_view origin = header_text(request.header, http::field::origin);
        if (origin != kAssistantOriginChatGpt && origin != kAssistantOriginOpenAiChat)
            return empty_response(http::status::forbidden);
    }
    return std::nullopt;
}

void set_security_headers(HttpResponse& response) {
    response.set("cache-control", "no-store");
    response.set("x-content-type-options", "nosniff");
    // The framed-media policy is kept only when it matches exactly; any other value, or none, is
    // replaced by the default.
    auto csp = response.find("content-security-policy");
    const bool framed_media = csp != response.end() && csp->value() == kFramedMediaContentSecurityPolicy;
    if (!framed_media) response.set("content-security-policy", kContentSecurityPolicy);
}

Guard ui_guard(GuardKeys keys) {
    return [keys = std::move(keys)](const GuardRequest& request, GuardNext next) -> boost::asio::awaitable<HttpResponse> {
        if (auto refusal = ui_guard_refusal(keys, request)) co_return std::move(*refusal);
        // Refusals return early and so skip the headers; only responses from next() get them.
        HttpResponse response = co_await next();
        set_security_headers(response);
        co_return response;
    };
}

Guard mcp_guard(GuardKeys keys) {
    return [keys = std::move(keys)](const GuardRequest& request, GuardNext next) -> boost::asio::awaitable<HttpResponse> {
        if (auto refusal = mcp_guard_refusal(keys, request)) co_return std::move(*refusal);
        co_return co_await next();
    };
}

}  // namespace tavrinel
