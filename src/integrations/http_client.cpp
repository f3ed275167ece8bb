#include "integrations/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "common/http.hpp"
#include "common/json_parse.hpp"
#include "integrations/curl_multi.hpp"

namespace tavrinel {

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The NO_PROXY list curl should use: the environment's own list (curl ignores
// the environment once the option is set) plus the loopback hosts, so neither
// the device token nor any local request is ever handed to a proxy.
std::string no_proxy_list() {
    std::string from_env = env_text("no_proxy");
    if (from_env.empty()) from_env = env_text("NO_PROXY");
    if (from_env == "*") return from_env;
    if (from_env.empty()) return kLoopbackNoProxy;
    return from_env + "," + kLoopbackNoProxy;
}

// A header value may carry visible bytes and tabs only; anything else (a line
// break above all) would let the value inject further headers.
bool is_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The answer's body as it arrives, refused past the limit: returning less
// than was handed over makes curl end the transfer at once.
struct AnswerBody {
    std::string& bytes;
    bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<AnswerBody*>(user);
    const std::size_t n = size * count;
    if (n > kOutboundAnswerLimit - body.bytes.size()) {
        body.too_large = true;
        return 0;
    }
    body.bytes.append(data, n);
    return n;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// Whether JSON text holds more than kOutboundAnswerValueLimit values, counted
// as one and one more for every bracket and comma outside strings (close to
// the number for text that parses). Text that nests deeper than the parser
// takes is left to it from there: it stops at that bracket.
bool too_many_values(std::string_view text) {
    std::size_t values = 1;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonNestingLimit) return false;
            if (++values > kOutboundAnswerValueLimit) return true;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        } else if (c == ',') {
            if (++values > kOutboundAnswerValueLimit) return true;
        }
    }
    return false;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '*';
}

}  // namespace

OutboundRequest OutboundRequest::get(std::string url, std::string too_large) {
    OutboundRequest request;
    request.method = Method::Get;
    request.url = std::move(url);
    request.too_large = std::move(too_large);
    return request;
}

OutboundRequest OutboundRequest::post(std::string url, std::string too_large) {
    OutboundRequest request;
    request.method = Method::Post;
    request.url = std::move(url);
    request.too_large = std::move(too_large);
    return request;
}

OutboundRequest& OutboundRequest::with_bearer(std::string token) {
    bearer = std::move(token);
    return *this;
}

OutboundRequest& OutboundRequest::with_json(const Json& value) {
    body = compact(value);
    content_type = "application/json";
    return *this;
}

OutboundRequest& OutboundRequest::with_form(const FormFields& fields) {
    body = form_urlencode(fields);
    content_type = "application/x-www-form-urlencoded";
    return *this;
}

HttpClient::HttpClient(void* handle) : handle_(handle) {}

HttpClient::~HttpClient() {
    // The multi handle holds the connections; it goes first.
    multi_.reset();
    curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<std::shared_ptr<HttpClient>> relay_http_client() {
    static std::once_flag global_init;
    static CURLcode global_result = CURLE_OK;
    std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK) {
        return Error(std::string("Failed to set up the HTTP client: ") + curl_easy_strerror(global_result));
    }
    CURL* curl = curl_easy_init();
    if (!curl) return Error("Failed to set up the HTTP client");
    return std::shared_ptr<HttpClient>(new HttpClient(curl));
}

boost::asio::awaitable<Result<OutboundResponse>> HttpClient::send(OutboundRequest request) {
    if (!multi_) {
        auto executor = co_await boost::asio::this_coro::executor;
        auto made = CurlMulti::create(std::move(executor));
        if (!made.ok()) co_return std::move(made).error();
        multi_ = std::move(made).value();
    }
    CURL* curl = static_cast<CURL*>(handle_);
    // The handle keeps its connection between requests, but nothing of the
    // previous request's options.
    curl_easy_reset(curl);

    HeaderList headers;
    if (request.bearer) {
        if (!is_header_value(*request.bearer)) {
            co_return Error("Failed to build the request for url (" + request.url +
                            "): the credential holds a character an HTTP header cannot carry");
        }
        if (!headers.add("Authorization: Bearer " + *request.bearer)) co_return Error("Failed to build the request");
    }
    if (request.body && !request.content_type.empty()) {
        if (!headers.add("Content-Type: " + request.content_type)) co_return Error("Failed to build the request");
    } else if (request.method == OutboundRequest::Method::Post) {
        // A POST without a body carries no content type (curl would claim a form).
        if (!headers.add("Content-Type:")) co_return Error("Failed to build the request");
    }
    // curl would otherwise announce large bodies and wait for "100 Continue".
    if (!headers.add("Expect:")) co_return Error("Failed to build the request");

    OutboundResponse response;
    response.url = request.url;
    response.too_large = request.too_large;
    AnswerBody body{response.body};
    char error_text[CURL_ERROR_SIZE] = {0};
    const std::string no_proxy = no_proxy_list();
    const std::string upper_http_proxy = env_text("HTTP_PROXY");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kOutboundTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    // curl reads only the lower-case http_proxy for plain HTTP; the upper-case
    // spelling is a standard proxy variable too.
    if (env_text("http_proxy").empty() && !upper_http_proxy.empty() &&
        std::string_view(request.url).substr(0, 7) == "http://") {
        curl_easy_setopt(curl, CURLOPT_PROXY, upper_http_proxy.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // A declared length past the limit is refused before any of the body comes.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kOutboundAnswerLimit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    if (request.method == OutboundRequest::Method::Post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        const std::size_t size = request.body ? request.body->size() : 0;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = co_await multi_->perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) co_return Error(request.too_large);
    if (code != CURLE_OK) {
        const std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        co_return Error("error sending request for url (" + request.url + "): " + reason);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    co_return response;
}

namespace {

// "404 Not Found", or the bare number for a status without a known phrase.
std::string status_text(long status) {
    std::string text = std::to_string(status);
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    if (!reason.empty() && reason != "<unknown-status>") text += " " + std::string(reason);
    return text;
}

}  // namespace

Status check_status(const OutboundResponse& response) {
    if (response.status < 400 || response.status > 599) return {};
    const char* kind = response.status < 500 ? "client" : "server";
    return Error("HTTP status " + std::string(kind) + " error (" + status_text(response.status) + ") for url (" +
                 response.url + ")");
}

Status check_success(const OutboundResponse& response) {
    TVL_TRY_VOID(check_status(response));
    if (response.status >= 200 && response.status <= 299) return {};
    const char* kind = response.status >= 300 && response.status <= 399 ? "redirection" : "unexpected";
    return Error("HTTP status " + std::string(kind) + " (" + status_text(response.status) + ") for url (" +
                 response.url + ")");
}

Result<Json> json_body(const OutboundResponse& response) {
    // Counted before a tree is built: the tree is what costs the memory.
    if (too_many_values(response.body)) return Error(response.too_large);
    Result<Json> value = parse_json(response.body);
    if (!value.ok()) return Error("error decoding response body from url (" + response.url + ")");
    return value;
}

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

std::string form_urlencode(const FormFields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) out += '&';
        out += form_urlencode(key);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

}  // namespace tavrinel
