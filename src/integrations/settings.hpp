// Values of the integrations that are fixed when the engine is built. Each can
// be replaced at build time with a compiler definition of the same name.
#pragma once

namespace tavrinel {

// Google's client ids for installed (desktop) applications end with this text.
#ifndef TAVRINEL_GOOGLE_CLIENT_ID_SUFFIX
#define TAVRINEL_GOOGLE_CLIENT_ID_SUFFIX ".apps.googleusercontent.com"
#endif
inline constexpr const char* kGoogleClientIdSuffix = TAVRINEL_GOOGLE_CLIENT_ID_SUFFIX;

// The hosts of Google's OAuth 2.0 and OpenID Connect endpoints. The engine also
// reads an environment variable of the same name as an optional override (a
// local stand-in for offline tests); the paths are appended to either.
#ifndef TAVRINEL_GOOGLE_AUTH_BASE
#define TAVRINEL_GOOGLE_AUTH_BASE "https://accounts.google.com"
#endif
#ifndef TAVRINEL_GOOGLE_TOKEN_BASE
#define TAVRINEL_GOOGLE_TOKEN_BASE "https://oauth2.googleapis.com"
#endif
#ifndef TAVRINEL_GOOGLE_USERINFO_BASE
#define TAVRINEL_GOOGLE_USERINFO_BASE "https://openidconnect.googleapis.com"
#endif
inline constexpr const char* kGoogleAuthBaseDefault = TAVRINEL_GOOGLE_AUTH_BASE;
inline constexpr const char* kGoogleTokenBaseDefault = TAVRINEL_GOOGLE_TOKEN_BASE;
inline constexpr const char* kGoogleUserinfoBaseDefault = TAVRINEL_GOOGLE_USERINFO_BASE;
inline constexpr const char* kGoogleAuthBaseEnv = "TAVRINEL_GOOGLE_AUTH_BASE";
inline constexpr const char* kGoogleTokenBaseEnv = "TAVRINEL_GOOGLE_TOKEN_BASE";
inline constexpr const char* kGoogleUserinfoBaseEnv = "TAVRINEL_GOOGLE_USERINFO_BASE";

// The cloud gateway's public MCP endpoint that assistants are given; it does
// not depend on the device's own gateway base URL.
#ifndef TAVRINEL_CLOUD_MCP_ENDPOINT
#define TAVRINEL_CLOUD_MCP_ENDPOINT "https://cloud.tavrinel.app/mcp"
#endif
inline constexpr const char* kCloudMcpEndpoint = TAVRINEL_CLOUD_MCP_ENDPOINT;

// The program that opens a URL in the system browser.
#ifndef TAVRINEL_BROWSER_LAUNCHER
#ifdef __APPLE__
#define TAVRINEL_BROWSER_LAUNCHER "/usr/bin/open"
#else
#define TAVRINEL_BROWSER_LAUNCHER "xdg-open"
#endif
#endif
inline constexpr const char* kBrowserLauncher = TAVRINEL_BROWSER_LAUNCHER;

}  // namespace tavrinel
