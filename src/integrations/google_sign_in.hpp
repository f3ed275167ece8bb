// Google desktop sign-in: OAuth 2.0 for installed applications with PKCE (S256)
// and a loopback redirect to the UI listener. The result is only account.json,
// a record of who signed in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

struct AppState;
struct PendingSignIn;

inline constexpr const char* kGoogleScope = "openid email profile";
inline constexpr std::chrono::seconds kSignInLifetime{600};
inline constexpr const char* kSignedInPage =
    "<!doctype html><title>Tavrinel connected</title><h1>Signed in to Tavrinel</h1>"
    "<p>You can close this tab and return to the app.</p>";

inline constexpr const char* kNoSignInPending = "No desktop sign-in is pending";
inline constexpr const char* kSignInStateInvalid = "Sign-in state is invalid or expired";
inline constexpr const char* kSignInDeclined = "Google sign-in was declined or did not return a code";
inline constexpr const char* kGoogleClientNotConfigured = "Google desktop client is not configured";
inline constexpr const char* kGoogleTokenFailed = "Google could not complete this desktop sign-in";
inline constexpr const char* kNoGoogleAccessToken = "No Google access token";
inline constexpr const char* kVerifiedAccountRequired = "A verified Google account is required";

// "http://127.0.0.1:<port>/oauth/google/callback".
std::string google_redirect_uri(std::uint16_t ui_port);

// The three Google endpoints: the base (build-time host, or its environment
// override) followed by the fixed path.
std::string google_authorization_endpoint();
std::string google_token_endpoint();
std::string google_userinfo_endpoint();

// Two fresh version-4 UUIDs in their 32-digit form, concatenated.
std::string random_sign_in_text();
// The PKCE S256 challenge: URL-safe Base64 (no padding) of SHA-256(verifier).
std::string pkce_challenge(std::string_view code_verifier);

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge);

// A query string as key -> value after form decoding; a repeated key keeps its
// last value.
std::map<std::string, std::string> parse_query(std::string_view query);

// Whether a callback carrying `state` at `now` may take the pending sign-in:
// the state must match byte for byte (compared in constant time) and at most
// 600 seconds may have passed (a clock reading before the start counts as none).
Status check_sign_in(const PendingSignIn& pending, const std::optional<std::string>& state,
                     std::chrono::steady_clock::time_point now);

// The account record: {"email", "name", "sub"} from the userinfo answer, in
// that order, null where it has none.
std::string account_record(const Json& userinfo);

// Writes account.json via a private temporary file renamed into place, so a
// failed write never leaves half a record; the file's mode is 0600.
Status write_account_file(const std::filesystem::path& data_dir, std::string_view record);

// The handlers' logic.
boost::asio::awaitable<Json> account_status(std::shared_ptr<AppState> app);
boost::asio::awaitable<Result<Json>> account_login(std::shared_ptr<AppState> app);
boost::asio::awaitable<Result<Json>> account_logout(std::shared_ptr<AppState> app);
// The callback's query already parsed; success is the signed-in page.
boost::asio::awaitable<Status> google_callback(std::shared_ptr<AppState> app,
                                               std::map<std::string, std::string> query);

}  // namespace tavrinel
