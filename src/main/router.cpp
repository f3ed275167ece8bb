/*
 * Turns a request target into a path and an optional query, runs the listener's guard, and then
 * matches the path segment by segment against the routes in their registration order. HEAD looks
 * up GET routes. A path with no route gets 404, and a path with routes only for other methods gets
 * 405 with Allow. The matched `{id}` is percent-decoded and must be valid UTF-8 before the handler
 * gets its RequestContext.
 */
#include "main/router.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <utility>

#include "common/unicode.hpp"

namespace tavrinel {

namespace {

constexpr std::string_view kIdSegment = "{id}";

// The first character is skipped as the leading slash. Patterns and request paths are split the
// same way so that their segment counts can be compared.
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
        // Two characters must follow the '%'. "%41" gives "A", while "%4" at the end or "%zz" is
        // copied unchanged.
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

}  // namespace

// A "?" at the end gives an empty query, not none: "/a?" splits into "/a" and "".
SplitTarget split_target(std::string_view target) {
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return {target, std::nullopt};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

SplitTarget split_request_target(std::string_view target) {
    // Origin-form targets are split directly. Anything else that is not an absolute http or https
    // URI with an authority is split as written, and dispatch then refuses it because its path
    // does not start with '/'.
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

Router::Router(std::shared_ptr<AppState> state, std::uint64_t body_limit, Guard guard)
    : state_(std::move(state)), body_limit_(body_limit), guard_(std::move(guard)) {}

void Router::add(http::verb method, std::string path_pattern, Handler handler) {
    routes_.push_back(Route{method, split_segments(path_pattern), std::move(handler)});
}

boost::asio::awaitable<HttpResponse> Router::serve(const HttpHeader& header, BodyStream& body,
                                                   ClientConnection* client) const {
    SplitTarget target = split_request_target(header.target());
    GuardRequest request{header, target.path, target.query};
    // Path and query are views captured by value, while header, body and client are captured by
    // reference and must outlive the call. The guard may answer without ever calling this.
    GuardNext next = [this, &header, target, &body, client]() {
        return dispatch(header, target.path, target.query, body, client);
    };
    co_return co_await guard_(*state_, request, std::move(next));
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
        // A trailing slash adds an empty segment, so "/app.js/" does not match the route
        // "/app.js".
        if (route.segments.size() != segments.size()) continue;
        std::string_view id;
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            if (route.segments[i] == kIdSegment) {
                // An empty id, as in "/api/sources//evidence", fails the match.
                if (segments[i].empty()) match = false;
                id = segments[i];
            } else if (route.segments[i] != segments[i]) {
                match = false;
            }
        }
        if (!match) continue;
        // Each route whose path matches adds its method once, in registration order, for the Allow
        // header.
        if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end())
            allowed.push_back(route.method);
        // The first registered route with the wanted method wins, and HEAD has already become GET.
        if (!chosen && route.method == wanted) {
            chosen = &route;
            raw_id = id;
        }
    }

    if (!chosen) {
        // When no path matched the answer is 404. When a path matched only under other methods the
        // answer is 405.
        if (allowed.empty()) co_return empty_response(http::status::not_found);
        std::string allow;
        for (http::verb method : allowed) {
            if (!allow.empty()) allow += ',';
            allow += verb_name(method);
            // GET also allows HEAD, so GET and POST routes give "GET,HEAD,POST".
            if (method == http::verb::get) allow += ",HEAD";
        }
        HttpResponse response = empty_response(http::status::method_not_allowed);
        response.set(http::field::allow, allow);
        co_return response;
    }

    // The id is decoded only after matching, so "%2F" in an id cannot change the segment count.
    // Routes without `{id}` get an empty id.
    std::string id = percent_decode(raw_id);
    if (!is_valid_utf8(id)) {
        co_return text_response(http::status::bad_request, "Invalid URL: Invalid UTF-8 in `id`");
    }
    RequestContext ctx{state_, header, path, query, std::move(id), body, body_limit_, client};
    co_return co_await chosen->handler(ctx);
}

}  // namespace tavrinel
