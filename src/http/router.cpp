#include "http/router.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/unicode.hpp"

namespace tavrinel {

namespace {

constexpr std::string_view kIdSegment = "{id}";

std::vector<std::string> split_segments(std::string_view path) {
    // "/a/b" -> "a", "b"; "/" -> ""; a trailing slash gives a last empty segment.
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            segments.emplace_back(path.substr(start));
            return segments;
        }
        segments.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as URL paths are decoded: "%XX" becomes the byte, an escape
// that is not two hexadecimal digits stays as written, "+" is not a space.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view verb_name(http::verb method) { return http::to_string(method); }

// RFC 9112 section 3.2: a request with more than one Host field, or an
// HTTP/1.1 request with none, does not say which authority it is for.
bool has_faulty_host(const HttpHeader& header) {
    const std::size_t hosts = header.count(http::field::host);
    return hosts > 1 || (hosts == 0 && header.version() >= 11);
}

#ifdef TAVRINEL_FAULT_PROBE
// Compiled only into the fault-probe executable that the end-to-end tests run,
// never into the engine: a request carrying kFaultProbeField gets a body that
// throws once 64 KiB of it have been handed out, in the middle of its handler,
// to show that such a request is still answered and cleaned up after.
constexpr std::string_view kFaultProbeField = "x-tavrinel-fault-probe";
constexpr std::size_t kFaultProbeAfter = 64 * 1024;

class FaultProbeBody final : public BodyStream {
public:
    explicit FaultProbeBody(BodyStream& inner) : inner_(inner) {}
    boost::asio::awaitable<Result<std::string_view>> read_some() override {
        if (handed_out_ >= kFaultProbeAfter) throw std::runtime_error("fault probe: body read");
        Result<std::string_view> piece = co_await inner_.read_some();
        if (piece.ok()) handed_out_ += piece->size();
        co_return piece;
    }

private:
    BodyStream& inner_;
    std::size_t handed_out_ = 0;
};
#endif

}  // namespace

SplitTarget split_target(std::string_view target) {
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return {target, std::nullopt};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

SplitTarget split_request_target(std::string_view target) {
    if (target.empty() || target.front() == '/') return split_target(target);
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri || !uri->has_authority() ||
        (uri->scheme_id() != boost::urls::scheme::http && uri->scheme_id() != boost::urls::scheme::https)) {
        return split_target(target);
    }
    // Views into `target` itself, like the origin form's.
    std::string_view path = uri->encoded_path();
    if (path.empty()) path = "/";
    std::optional<std::string_view> query;
    if (uri->has_query()) query = std::string_view(uri->encoded_query());
    return {path, query};
}

Router::Router(std::uint64_t body_limit, Guard guard) : body_limit_(body_limit), guard_(std::move(guard)) {}

void Router::add(http::verb method, std::string path_pattern, Handler handler) {
    routes_.push_back(Route{method, split_segments(path_pattern), std::move(handler)});
}

boost::asio::awaitable<HttpResponse> Router::serve(const HttpHeader& header, BodyStream& request_body,
                                                   ClientConnection* client) const {
    if (has_faulty_host(header)) co_return empty_response(http::status::bad_request);
#ifdef TAVRINEL_FAULT_PROBE
    std::optional<FaultProbeBody> probe;
    if (header.find(kFaultProbeField) != header.end()) probe.emplace(request_body);
    BodyStream& body = probe ? static_cast<BodyStream&>(*probe) : request_body;
#else
    BodyStream& body = request_body;
#endif
    SplitTarget target = split_request_target(header.target());
    GuardRequest request{header, target.path, target.query};
    GuardNext next = [this, &header, target, &body, client]() {
        return dispatch(header, target.path, target.query, body, client);
    };
    co_return co_await guard_(request, std::move(next));
}

boost::asio::awaitable<HttpResponse> Router::dispatch(const HttpHeader& header, std::string_view path,
                                                      std::optional<std::string_view> query,
                                                      BodyStream& body, ClientConnection* client) const {
    // Only paths ("/..."): the asterisk form and other URIs are refused.
    if (path.empty() || path.front() != '/') co_return empty_response(http::status::bad_request);

    std::vector<std::string> segments = split_segments(path);
    http::verb wanted = header.method() == http::verb::head ? http::verb::get : header.method();

    const Route* chosen = nullptr;
    std::string_view raw_id;
    std::vector<http::verb> allowed;
    for (const Route& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        std::string_view id;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            if (route.segments[i] == kIdSegment) {
                if (segments[i].empty()) match = false;
                id = segments[i];
            } else if (route.segments[i] != segments[i]) {
                match = false;
            }
        }
        if (!match) continue;
        if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end())
            allowed.push_back(route.method);
        if (!chosen && route.method == wanted) {
            chosen = &route;
            raw_id = id;
        }
    }

    if (!chosen) {
        if (allowed.empty()) co_return empty_response(http::status::not_found);
        std::string allow;
        for (http::verb method : allowed) {
            if (!allow.empty()) allow += ',';
            allow += verb_name(method);
            if (method == http::verb::get) allow += ",HEAD";
        }
        HttpResponse response = empty_response(http::status::method_not_allowed);
        response.set(http::field::allow, allow);
        co_return response;
    }

    std::string id = percent_decode(raw_id);
    if (!is_valid_utf8(id)) {
        co_return text_response(http::status::bad_request, "Invalid URL: Invalid UTF-8 in `id`");
    }
    RequestContext ctx{header, path, query, std::move(id), body, body_limit_, client};
    co_return co_await chosen->handler(ctx);
}

}  // namespace tavrinel
