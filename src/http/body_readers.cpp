/*
 * Turns an HTTP request into a JSON body or a ready rejection, and pulls the boundary out of a
 * multipart/form-data Content-Type. read_json_body calls read_json_text, which first checks the
 * media type (415). It then buffers the whole body under a byte limit (413 past it, 400 on other
 * read errors), and the parser's syntax errors become 400. One small media-type parser serves both
 * the JSON check and the multipart check.
 */
#include "http/body_readers.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/json_parse.hpp"
#include "http/guards.hpp"

namespace tavrinel {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The HTTP token characters; type, subtype, parameter names and unquoted values must consist of
// these.
bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Only space and tab count, the optional white space HTTP allows around these parts.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A media type "type/subtype; name=value; ...", names lower-cased, values
// unquoted. nullopt when the text is not of that form.
struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> params;
};

// `Application/JSON; charset="utf-8"` gives type application, subtype json and one parameter
// (charset, utf-8); a missing slash, an empty type or subtype, or any non-token character gives
// nullopt.
std::optional<MediaType> parse_media_type(std::string_view text) {
    text = trim_ows(text);
    std::size_t semi = text.find(';');
    std::string_view essence = trim_ows(text.substr(0, semi));
    std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    if (type.empty() || subtype.empty()) return std::nullopt;
    for (char c : type) if (!is_token_char(c)) return std::nullopt;
    for (char c : subtype) if (!is_token_char(c)) return std::nullopt;
    MediaType media{lower(type), lower(subtype), {}};

    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    // Nothing but spaces after the last ';' ends the loop, so a trailing ';' is accepted.
    while (!trim_ows(rest).empty()) {
        rest = trim_ows(rest);
        std::size_t eq = rest.find('=');
        // A parameter needs a name before '='; a bare name with no '=' is rejected.
        if (eq == std::string_view::npos || eq == 0) return std::nullopt;
        std::string_view name = rest.substr(0, eq);
        for (char c : name) if (!is_token_char(c)) return std::nullopt;
        rest.remove_prefix(eq + 1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                // A backslash takes the next character as it is; a value that never reaches its
                // closing quote is rejected.
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    value.push_back(rest[++i]);
                } else if (rest[i] == '"') {
                    closed = true;
                    break;
                } else {
                    value.push_back(rest[i]);
                }
            }
            if (!closed) return std::nullopt;
            rest.remove_prefix(i + 1);
            rest = trim_ows(rest);
            // After the closing quote only white space may come before the next ';'.
            if (!rest.empty() && rest.front() != ';') return std::nullopt;
        } else {
            std::size_t end = rest.find(';');
            std::string_view raw = trim_ows(rest.substr(0, end));
            // An unquoted value may be empty, as in `x=`; open_multipart refuses that for the
            // boundary.
            for (char c : raw) if (!is_token_char(c)) return std::nullopt;
            value = std::string(raw);
            // rest keeps the ';' here, so both branches leave it for the step below.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        }
        if (!rest.empty()) rest.remove_prefix(1);  // the ';'
        media.params.emplace_back(lower(name), std::move(value));
    }
    return media;
}

// The text of the first Content-Type header, or nullopt when it is absent or
// not visible ASCII.
std::optional<std::string_view> content_type_text(const HttpHeader& header) {
    auto it = header.find(http::field::content_type);
    if (it == header.end()) return std::nullopt;
    std::string_view text = header_text(header, http::field::content_type);
    // An empty result for a non-empty raw value means the value was not usable text; a header that
    // is itself empty passes through and parse_media_type then rejects it.
    if (text.empty() && !it->value().empty()) return std::nullopt;
    return text;
}

// The request's Content-Length, when it has one that reads as a number.
std::optional<std::uint64_t> declared_length(const HttpHeader& header) {
    auto it = header.find(http::field::content_length);
    if (it == header.end()) return std::nullopt;
    std::string_view text = it->value();
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, trailing characters or a value past 64 bits give nullopt, and the limit is then
    // enforced only while reading.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool is_json_content_type(const HttpHeader& header) {
    auto text = content_type_text(header);
    if (!text) return false;
    auto media = parse_media_type(*text);
    if (!media || media->type != "application") return false;
    return media->subtype == "json" || media->subtype.ends_with("+json");
}

boost::asio::awaitable<Result<std::string>> read_whole_body(RequestContext& ctx) {
    const std::uint64_t limit = std::min(ctx.body_limit, kJsonBodyLimit);
    // The connection has already checked that the value is one plain decimal number.
    if (auto length = declared_length(ctx.header); length && *length > limit) {
        co_return Error(std::string(kLengthLimitExceeded));
    }
    std::string body;
    while (true) {
        auto chunk = co_await ctx.body.read_some();
        if (!chunk) co_return std::move(chunk).error();
        // An empty chunk marks the end of the body.
        if (chunk->empty()) co_return body;
        // Checked before appending, so the buffer never holds more than limit bytes: with limit
        // 10, 8 bytes held and a chunk of 3, 11 > 10 fails.
        if (body.size() + chunk->size() > limit) co_return Error(std::string(kLengthLimitExceeded));
        body.append(*chunk);
    }
}

boost::asio::awaitable<std::variant<std::string, HttpResponse>> read_json_text(RequestContext& ctx) {
    // The media type is checked before anything is read, so a wrong Content-Type gets 415 without
    // the body being buffered.
    if (!is_json_content_type(ctx.header)) {
        co_return text_response(http::status::unsupported_media_type,
                                "Expected request with `Content-Type: application/json`");
    }
    auto body = co_await read_whole_body(ctx);
    if (!body) {
        // The size error is told apart from read errors only by its message text, so
        // read_whole_body must keep using kLengthLimitExceeded for it.
        if (body.error().message() == kLengthLimitExceeded) {
            co_return text_response(http::status::payload_too_large,
                                    "Failed to buffer the request body: length limit exceeded");
        }
        co_return text_response(http::status::bad_request,
                                "Failed to buffer the request body: " + body.error().message());
    }
    co_return std::move(body).value();
}

boost::asio::awaitable<std::variant<Json, HttpResponse>> read_json_body(RequestContext& ctx,
                                                                        NumberTexts* number_texts) {
    auto text = co_await read_json_text(ctx);
    if (auto* rejection = std::get_if<HttpResponse>(&text)) co_return std::move(*rejection);
    Result<Json> value = parse_json(std::get<std::string>(text), number_texts);
    if (!value.ok()) co_return json_syntax_rejection(value.error().message());
    co_return std::move(value).value();
}

HttpResponse json_syntax_rejection(std::string_view message) {
    return text_response(http::status::bad_request,
                         "Failed to parse the request body as JSON: " + std::string(message));
}

HttpResponse json_data_rejection(std::string_view detail) {
    return text_response(http::status::unprocessable_entity,
                         "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

std::variant<std::string, HttpResponse> open_multipart(const RequestContext& ctx) {
    auto reject = [] {
        return text_response(http::status::bad_request, "Invalid `boundary` for `multipart/form-data` request");
    };
    auto text = content_type_text(ctx.header);
    if (!text) return reject();
    auto media = parse_media_type(*text);
    if (!media || media->type != "multipart" || media->subtype != "form-data") return reject();
    // Names were lowered, so BOUNDARY matches too; the first boundary parameter with a non-empty
    // value wins.
    for (auto& [name, value] : media->params) {
        if (name == "boundary" && !value.empty()) return value;
    }
    return reject();
}

}  // namespace tavrinel
