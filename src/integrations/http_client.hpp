// The one outbound HTTP client configuration of the engine (libcurl): no
// redirects, a 35-second total time-out, answers of at most 4 MiB, the
// system's root certificates, the standard proxy variables (never for
// loopback), and a status check that fails on 400 to 599 only. Requests run
// on the caller's executor without holding a thread while they wait. A client
// is used by one task at a time and dropped when its user is done, so
// connections are never shared between users.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

inline constexpr std::chrono::milliseconds kOutboundTimeout{35'000};
// No answer the engine expects comes near this; a larger one is refused
// rather than held in memory.
inline constexpr std::size_t kOutboundAnswerLimit = 4 * 1024 * 1024;
// Nor does any come near this many JSON values. Held as a tree, each value
// costs tens of bytes besides its text: 4 MiB of "{}," would be over a hundred
// MiB for every copy of it, and several GiB kept by the allocator over polls.
inline constexpr std::size_t kOutboundAnswerValueLimit = 10'000;

// What a request fails with when its answer passes the limit, by who answers.
inline constexpr const char* kGatewayAnswerTooLarge = "The gateway's answer is too large";
inline constexpr const char* kGoogleAnswerTooLarge = "Google's answer is too large";

// Hosts that never go through a proxy, whatever the environment says.
inline constexpr const char* kLoopbackNoProxy = "127.0.0.1,localhost,::1";

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct OutboundRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    // Sent as "Authorization: Bearer <token>" when present.
    std::optional<std::string> bearer;
    // The body and its content type; a POST without one sends no body.
    std::optional<std::string> body;
    std::string content_type;
    // The failure when the answer's body passes kOutboundAnswerLimit.
    std::string too_large;

    // A request to `url` whose answer may fail with `too_large`.
    static OutboundRequest get(std::string url, std::string too_large);
    static OutboundRequest post(std::string url, std::string too_large);
    OutboundRequest& with_bearer(std::string token);
    OutboundRequest& with_json(const Json& value);
    OutboundRequest& with_form(const FormFields& fields);
};

struct OutboundResponse {
    long status = 0;
    std::string body;
    // The URL asked for, for the messages of the status check and the JSON read.
    std::string url;
    // The request's failure for an answer too large to take.
    std::string too_large;
};

class CurlMulti;

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Makes the request and waits for the whole answer. The transfer runs on
    // a strand of the calling coroutine's executor; no thread waits for it.
    // It cannot be cancelled: the time-out ends it.
    boost::asio::awaitable<Result<OutboundResponse>> send(OutboundRequest request);

private:
    friend Result<std::shared_ptr<HttpClient>> relay_http_client();
    explicit HttpClient(void* handle);
    void* handle_;  // CURL*
    // Made at the first request, on that request's executor.
    std::unique_ptr<CurlMulti> multi_;
};

// A new client of the configuration above, or the client's failure.
Result<std::shared_ptr<HttpClient>> relay_http_client();

// The status check every caller applies: 400 to 599 fail, anything else passes
// (redirects are not followed, so a 3xx is an answer like any other).
Status check_status(const OutboundResponse& response);

// Stricter, for a request that only counts when it was carried out: any status
// outside 200 to 299 fails (a 3xx included, since redirects are not followed).
Status check_success(const OutboundResponse& response);

// The answer's body parsed as JSON; a body of more than
// kOutboundAnswerValueLimit values fails as too large.
Result<Json> json_body(const OutboundResponse& response);

// application/x-www-form-urlencoded encoding of one value: unreserved bytes
// kept, space as "+", everything else percent-encoded.
std::string form_urlencode(std::string_view text);
std::string form_urlencode(const FormFields& fields);

}  // namespace tavrinel
