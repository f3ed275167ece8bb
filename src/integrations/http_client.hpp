// The one outbound HTTP client configuration of the engine (libcurl): no
// redirects, a 35-second total time-out, the system's root certificates, the
// standard proxy variables (never for loopback), and a status check that fails
// on 400 to 599 only. A client is used by one task at a time and dropped when
// its user is done, so connections are never shared between users.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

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

    static OutboundRequest get(std::string url);
    static OutboundRequest post(std::string url);
    OutboundRequest& with_bearer(std::string token);
    OutboundRequest& with_json(const Json& value);
    OutboundRequest& with_form(const FormFields& fields);
};

struct OutboundResponse {
    long status = 0;
    std::string body;
    // The URL asked for, for the messages of the status check and the JSON read.
    std::string url;
};

class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Makes the request and waits for the whole answer; blocks the calling
    // thread (see send_request for the asynchronous form).
    Result<OutboundResponse> perform(const OutboundRequest& request);

private:
    friend Result<std::shared_ptr<HttpClient>> relay_http_client();
    explicit HttpClient(void* handle);
    void* handle_;  // CURL*
};

// A new client of the configuration above, or the client's failure.
Result<std::shared_ptr<HttpClient>> relay_http_client();

// Runs the request on the pool of blocking threads so the runtime's threads
// never wait for the network.
boost::asio::awaitable<Result<OutboundResponse>> send_request(boost::asio::thread_pool& pool,
                                                             std::shared_ptr<HttpClient> client,
                                                             OutboundRequest request);

// The status check every caller applies: 400 to 599 fail, anything else passes
// (redirects are not followed, so a 3xx is an answer like any other).
Status check_status(const OutboundResponse& response);

// Stricter, for a request that only counts when it was carried out: any status
// outside 200 to 299 fails (a 3xx included, since redirects are not followed).
Status check_success(const OutboundResponse& response);

// The answer's body parsed as JSON.
Result<Json> json_body(const OutboundResponse& response);

// application/x-www-form-urlencoded encoding of one value: unreserved bytes
// kept, space as "+", everything else percent-encoded.
std::string form_urlencode(std::string_view text);
std::string form_urlencode(const FormFields& fields);

}  // namespace tavrinel
