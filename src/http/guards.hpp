// The request guards of the two listeners: the engine's only access control.
//
// ui_guard: Host and Origin allow-lists built from the UI port, the connection
// token (bearer header, or the `token=` query piece on paths ending in "/media"),
// and three security headers set on every response it lets through.
// mcp_guard: "/health" free; otherwise the bearer token and the assistant
// Origin allow-list.
//
// Refusals are bare status codes (the MCP 401 excepted), never read a body and
// carry none of the security headers.
//
// Framed media: the browser client shows PDF sources inside a frame whose
// address is the media route, and "frame-ancestors 'none'" would forbid that.
// The media handler therefore sets `content-security-policy` to exactly
// kFramedMediaContentSecurityPolicy; ui_guard keeps that one value (it differs
// from the default only in "frame-ancestors 'self'") and replaces any other.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "http/router.hpp"

namespace tavrinel {

// The two https web origins of the ChatGPT web client.
inline constexpr std::string_view kAssistantOriginChatGpt = "https://chatgpt.com";
inline constexpr std::string_view kAssistantOriginOpenAiChat = "https://chat.openai.com";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";
inline constexpr std::string_view kFramedMediaContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'self'; base-uri 'none'";

inline constexpr std::string_view kMcpTokenRequired = "A Tavrinel connection token is required";

// The value of the first header of that name, or "" when it is absent or holds
// any byte other than visible ASCII (0x20..0x7E) and tab.
std::string_view header_text(const HttpHeader& header, http::field name);

// True when `presented` equals `expected`, compared as SHA-256 digests over
// all 32 bytes without an early exit: the time taken tells nothing of a secret.
bool secret_equals(std::string_view presented, std::string_view expected);

// True when the first `authorization` header is exactly "Bearer " + token,
// compared with secret_equals.
bool bearer_matches(const HttpHeader& header, std::string_view token);

// True when `query` grants media access on `path` (see ui_guard); the token is
// compared with secret_equals, like the bearer header.
bool media_token_matches(std::string_view path, std::optional<std::string_view> query,
                         std::string_view token);

// What the guards check a request against: the connection token, and the port
// of the UI listener that its Host and Origin allow-lists are built from.
struct GuardKeys {
    std::string token;
    std::uint16_t ui_port = 0;
};

// The refusal ui_guard gives before routing, if any (403 or 401, empty body).
std::optional<HttpResponse> ui_guard_refusal(const GuardKeys& keys, const GuardRequest& request);
// The refusal mcp_guard gives before routing, if any (the JSON 401 or 403).
std::optional<HttpResponse> mcp_guard_refusal(const GuardKeys& keys, const GuardRequest& request);
// Sets the three security headers on a response ui_guard lets through.
void set_security_headers(HttpResponse& response);

// The guards of the two routers, checking against `keys`.
Guard ui_guard(GuardKeys keys);
Guard mcp_guard(GuardKeys keys);

}  // namespace tavrinel
