/*
 * Runs the desktop Google sign-in. account_login makes a random state and PKCE verifier, stores
 * them as the single pending sign-in under the slot's mutex, and opens the browser at the
 * authorization URL. The loopback callback checks the state and age against that entry and takes
 * it out of the slot. It then trades the code and verifier for an access token, fetches userinfo,
 * and writes the account record to account.json by temporary file and rename. account_status reads
 * that file back on the blocking pool, and account_logout deletes it.
 */
#include "integrations/google_sign_in.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/app_state.hpp"
#include "common/base64.hpp"
#include "common/blocking.hpp"
#include "common/json_parse.hpp"
#include "common/sha256.hpp"
#include "common/uuid.hpp"
#include "integrations/child_process.hpp"
#include "integrations/config.hpp"
#include "integrations/http_client.hpp"
#include "integrations/integration_state.hpp"
#include "integrations/settings.hpp"

namespace tavrinel {

namespace {

std::string endpoint_base(const char* env_name, const char* fallback) {
    const char* value = std::getenv(env_name);
    std::string base = (value && *value) ? value : fallback;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Returns 0 to 15, or -1 for a non-hex character, which form_decode takes as "leave the % as it
// is".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" without two hex digits
// stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // The high digit comes first, so "%4a" gives 4*16+10 = 74. The i += 2 plus the loop's
            // ++i then steps past both digits.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Unlinks a temporary file unless it was renamed into place.
struct TemporaryFile {
    std::filesystem::path path;
    int fd = -1;
    // Set only after a successful rename, so every earlier return deletes the partial file.
    bool keep = false;
    ~TemporaryFile() {
        // write_account_file clears path when open fails, so this never unlinks a file it did not
        // create.
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than offered, so the loop drops what was written and retries
        // the rest; EINTR is retried too.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Opens the system browser at `url` and reports whether the launcher ran and
// exited with status 0; a launcher that cannot be started is simply false.
boost::asio::awaitable<bool> open_in_browser(const std::string& url) {
    SpawnSpec spec;
    spec.argv = {kBrowserLauncher, url};
    auto pid = spawn_program(spec);
    if (!pid.ok()) co_return false;
    // The exit is awaited, not blocked on, and a failed wait also counts as not opened.
    auto status = co_await async_wait_for_exit(*pid);
    co_return status.ok() && exited_successfully(*status);
}

}  // namespace

// The same string goes into the authorization URL and into the token request; the token endpoint
// expects both to match.
std::string google_redirect_uri(std::uint16_t ui_port) {
    return "http://127.0.0.1:" + std::to_string(ui_port) + "/oauth/google/callback";
}

std::string google_authorization_endpoint() {
    return endpoint_base(kGoogleAuthBaseEnv, kGoogleAuthBaseDefault) + "/o/oauth2/v2/auth";
}
std::string google_token_endpoint() { return endpoint_base(kGoogleTokenBaseEnv, kGoogleTokenBaseDefault) + "/token"; }
std::string google_userinfo_endpoint() {
    return endpoint_base(kGoogleUserinfoBaseEnv, kGoogleUserinfoBaseDefault) + "/v1/userinfo";
}

// Two 32-digit UUIDs make 64 characters, within PKCE's 43 to 128 for the verifier. The same
// generator also makes the state.
std::string random_sign_in_text() {
    std::string first = Uuid::new_v4().simple();
    return first + Uuid::new_v4().simple();
}

std::string pkce_challenge(std::string_view code_verifier) {
    const Digest digest = sha256(code_verifier);
    // The 32-byte digest becomes 43 Base64url characters with no padding.
    return base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge) {
    const FormFields pairs = {
        {"client_id", std::string(client_id)},
        {"redirect_uri", std::string(redirect_uri)},
        {"response_type", "code"},
        {"scope", kGoogleScope},
        {"state", std::string(state)},
        {"code_challenge", std::string(code_challenge)},
        {"code_challenge_method", "S256"},
    };
    // Each key and value is form-encoded, so the scope's spaces become "+":
    // "openid+email+profile".
    return std::string(endpoint) + "?" + form_urlencode(pairs);
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // With no "&" left, the rest is the last piece and the loop ends after it.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces, as in "a=1&&b=2" or after a trailing "&", are skipped.
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        std::string key = form_decode(piece.substr(0, eq));
        // A piece with no "=" gets an empty value, so "code" yields {"code", ""}.
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

Status check_sign_in(const PendingSignIn& pending, const std::optional<std::string>& state,
                     std::chrono::steady_clock::time_point now) {
    // The steady clock cannot be set back, but a time before the start is clamped to zero.
    const auto age = now > pending.started ? now - pending.started : std::chrono::steady_clock::duration::zero();
    // The test is strictly greater, so exactly 600 seconds still passes.
    if (age > kSignInLifetime) return Error(kSignInStateInvalid);
    // The size check must come first, since CRYPTO_memcmp reads pending.state.size() bytes from
    // both buffers.
    if (!state || state->size() != pending.state.size() ||
        CRYPTO_memcmp(state->data(), pending.state.data(), pending.state.size()) != 0) {
        return Error(kSignInStateInvalid);
    }
    return {};
}

std::string account_record(const Json& userinfo) {
    // A non-object answer or a missing key gives null. OrderedJson keeps email, name, sub in
    // insertion order.
    auto member = [&](const char* key) -> OrderedJson {
        if (!userinfo.is_object()) return nullptr;
        auto it = userinfo.find(key);
        return it == userinfo.end() ? OrderedJson(nullptr) : OrderedJson(*it);
    };
    OrderedJson record = OrderedJson::object();
    record["email"] = member("email");
    record["name"] = member("name");
    record["sub"] = member("sub");
    return compact(record);
}

Status write_account_file(const std::filesystem::path& data_dir, std::string_view record) {
    TemporaryFile temp;
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) about a chain of
    // string additions that begins with a literal.
    std::string name = ".";
    // The temporary file is hidden and unique and sits in data_dir, so the rename stays within one
    // filesystem.
    name += kAccountFile;
    name += '.';
    name += Uuid::new_v4().simple();
    name += ".tmp";
    temp.path = data_dir / name;
    // O_EXCL refuses any file already at that name, and the file is private from creation.
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temp.fd < 0) {
        // Clearing the path keeps the destructor from unlinking a file this call did not create.
        temp.path.clear();
        return Error::last_os();
    }
    TVL_TRY_VOID(write_all(temp.fd, record));
    // fsync runs before the rename, so the target name never points at data still unwritten.
    if (::fsync(temp.fd) != 0) return Error::last_os();
    const int fd = temp.fd;
    // The descriptor is handed off first, so the destructor never closes it a second time, even
    // when close fails.
    temp.fd = -1;
    if (::close(fd) != 0) return Error::last_os();
    const std::filesystem::path target = data_dir / kAccountFile;
    // rename replaces any existing account.json in a single step.
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return Error::last_os();
    temp.keep = true;
    return {};
}

boost::asio::awaitable<Json> account_status(std::shared_ptr<AppState> app) {
    const std::filesystem::path path = app->data_dir / kAccountFile;
    // Named before the co_await: GCC 12 mishandles temporaries inside it.
    auto read = [path]() -> Result<Json> {
        TVL_TRY(std::string bytes, read_integration_file(path));
        Result<Json> value = parse_json(bytes);
        // A parse failure becomes a fixed message; a read failure passes through unchanged.
        if (!value.ok()) return Error("account.json is not JSON");
        return value;
    };
    Result<Json> account = co_await run_blocking(*app->blocking, std::move(read));
    Json answer = Json::object();
    // Any failure, a missing file included, reports the account as null.
    answer["account"] = account.ok() ? *account : Json(nullptr);
    answer["configured"] = load_google_client(app->data_dir).ok();
    answer["note"] = "Sign-in identifies this desktop account. It does not grant an assistant access to files.";
    answer["scope"] = kGoogleScope;
    co_return answer;
}

boost::asio::awaitable<Result<Json>> account_login(std::shared_ptr<AppState> app) {
    auto client = load_google_client(app->data_dir);
    // The loader's error is replaced by a fixed message.
    if (!client.ok()) co_return Error(kGoogleClientNotConfigured);

    PendingSignIn pending;
    pending.state = random_sign_in_text();
    pending.code_verifier = random_sign_in_text();
    const std::string url = authorization_url(google_authorization_endpoint(), client->client_id,
                                              google_redirect_uri(app->ui_port), pending.state,
                                              pkce_challenge(pending.code_verifier));
    pending.started = std::chrono::steady_clock::now();
    {
        auto& slot = app->integrations->pending_sign_in;
        auto guard = co_await slot.mutex.lock();
        // This replaces any earlier pending sign-in, so only the latest login's state can
        // complete.
        slot.value = std::move(pending);
    }

    // The browser is opened after the lock's scope ends. A failure here is not an error, because
    // the URL is still returned.
    const bool opened = co_await open_in_browser(url);
    Json answer = Json::object();
    answer["authorization_url"] = url;
    answer["browser_opened"] = opened;
    co_return answer;
}

boost::asio::awaitable<Result<Json>> account_logout(std::shared_ptr<AppState> app) {
    const std::filesystem::path path = app->data_dir / kAccountFile;
    auto remove = [path]() -> Status {
        // A missing file counts as success, so signing out twice succeeds.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::last_os();
        return {};
    };
    Status removed = co_await run_blocking(*app->blocking, std::move(remove));
    if (!removed.ok()) co_return std::move(removed).error();
    co_return Json{{"signed_out", true}};
}

boost::asio::awaitable<Status> google_callback(std::shared_ptr<AppState> app,
                                               std::map<std::string, std::string> query) {
    auto lookup = [&](const char* key) -> std::optional<std::string> {
        auto it = query.find(key);
        if (it == query.end()) return std::nullopt;
        return it->second;
    };

    PendingSignIn pending;
    {
        auto& slot = app->integrations->pending_sign_in;
        auto guard = co_await slot.mutex.lock();
        if (!slot.value) co_return Error(kNoSignInPending);
        // A wrong, missing or late state leaves the sign-in pending.
        TVL_CO_TRY_VOID(check_sign_in(*slot.value, lookup("state"), std::chrono::steady_clock::now()));
        // The entry is moved out and reset under the lock, so a second callback with the same
        // state finds nothing pending.
        pending = std::move(*slot.value);
        slot.value.reset();
    }

    const std::optional<std::string> code = lookup("code");
    // A callback without a code has already consumed the pending sign-in, so a new login is
    // needed.
    if (!code) co_return Error(kSignInDeclined);
    TVL_CO_TRY(GoogleClient client, load_google_client(app->data_dir));
    TVL_CO_TRY(std::shared_ptr<HttpClient> http_client, relay_http_client());

    const std::string redirect_uri = google_redirect_uri(app->ui_port);
    // kGoogleAnswerTooLarge is the error the client returns when an answer passes its size limit.
    OutboundRequest token_request = OutboundRequest::post(google_token_endpoint(), kGoogleAnswerTooLarge);
    token_request.with_form({
        {"client_id", client.client_id},
        {"client_secret", client.client_secret},
        {"code", *code},
        {"code_verifier", pending.code_verifier},
        {"grant_type", "authorization_code"},
        {"redirect_uri", redirect_uri},
    });
    // One permit for both requests: they are one exchange with Google.
    auto permit = co_await app->integrations->outbound_calls.acquire();
    TVL_CO_TRY(OutboundResponse token_answer, co_await http_client->send(std::move(token_request)));
    // An error status becomes a fixed message, so the token answer's own text is not passed on.
    if (!check_status(token_answer).ok()) co_return Error(kGoogleTokenFailed);
    TVL_CO_TRY(Json token, json_body(token_answer));
    const auto access = token.is_object() ? token.find("access_token") : token.end();
    // The token must be a string member of a JSON object; anything else ends here.
    if (!token.is_object() || access == token.end() || !access->is_string()) co_return Error(kNoGoogleAccessToken);

    OutboundRequest userinfo_request = OutboundRequest::get(google_userinfo_endpoint(), kGoogleAnswerTooLarge);
    userinfo_request.with_bearer(access->get<std::string>());
    TVL_CO_TRY(OutboundResponse userinfo_answer, co_await http_client->send(std::move(userinfo_request)));
    // The permit is released after the second send, before any parsing.
    permit.release();
    // Unlike the token step, this status error keeps its own text.
    TVL_CO_TRY_VOID(check_status(userinfo_answer));
    TVL_CO_TRY(Json userinfo, json_body(userinfo_answer));

    // email_verified must be the JSON boolean true; a string "true" does not count.
    const bool verified = userinfo.is_object() && userinfo.contains("email_verified") &&
                          userinfo["email_verified"].is_boolean() && userinfo["email_verified"].get<bool>();
    const bool has_sub = userinfo.is_object() && userinfo.contains("sub") && userinfo["sub"].is_string();
    if (!verified || !has_sub) co_return Error(kVerifiedAccountRequired);

    // The record is written only after both checks pass, so a failed sign-in leaves any existing
    // account.json untouched.
    TVL_CO_TRY_VOID(write_account_file(app->data_dir, account_record(userinfo)));
    co_return Status();
}

}  // namespace tavrinel
