#include "common/multipart.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace tavrinel {

namespace asio = boost::asio;

namespace {

// The header block of one field may not grow beyond this, so a body without
// line ends cannot make the reader buffer it.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Transport padding (blanks after a delimiter) is bounded the same way.
constexpr std::size_t kMaxPaddingBytes = 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Disposition {
    std::optional<std::string> name;
    std::optional<std::string> file_name;
};

// `form-data; name="x"; filename="y"`: parameter names in any letter case,
// values as tokens or quoted strings. A quoted value runs to the next double
// quote; backslashes are kept as they are, as browsers send them (they
// percent-encode the double quote itself).
Result<Disposition> parse_disposition(std::string_view value) {
    std::size_t semi = value.find(';');
    std::string_view type = trim_blanks(value.substr(0, semi));
    if (!boost::beast::iequals(type, "form-data")) return Error("field has no `form-data` Content-Disposition");
    Disposition out;
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (true) {
        rest = trim_blanks(rest);
        if (rest.empty()) break;
        if (rest.front() == ';') {
            rest.remove_prefix(1);
            continue;
        }
        std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return Error("malformed Content-Disposition parameter");
        std::string_view key = trim_blanks(rest.substr(0, eq));
        if (key.empty() || !std::all_of(key.begin(), key.end(), is_token_char))
            return Error("malformed Content-Disposition parameter");
        rest = trim_blanks(rest.substr(eq + 1));
        std::string param;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) return Error("unterminated quoted Content-Disposition parameter");
            param = std::string(rest.substr(1, close - 1));
            rest.remove_prefix(close + 1);
            rest = trim_blanks(rest);
            if (!rest.empty() && rest.front() != ';') return Error("malformed Content-Disposition parameter");
        } else {
            std::size_t end = rest.find(';');
            param = std::string(trim_blanks(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        if (boost::beast::iequals(key, "name")) {
            if (!out.name) out.name = std::move(param);
        } else if (boost::beast::iequals(key, "filename")) {
            if (!out.file_name) out.file_name = std::move(param);
        }
    }
    return out;
}

}  // namespace

MultipartReader::MultipartReader(BodyStream& body, std::string boundary)
    : body_(body),
      dash_boundary_("--" + boundary),
      delimiter_("\r\n" + dash_boundary_) {}

Error MultipartReader::fail(std::string cause) {
    state_ = State::Failed;
    error_ = Error(std::string(kMultipartError), {std::move(cause)});
    return *error_;
}

Error MultipartReader::fail(const Error& cause) {
    state_ = State::Failed;
    error_ = cause.context(std::string(kMultipartError));
    return *error_;
}

asio::awaitable<Result<bool>> MultipartReader::fill() {
    if (eof_) co_return false;
    // Drop what was consumed before appending, so the buffer holds one piece
    // of the body plus at most a delimiter's worth of held-back bytes.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    auto chunk = co_await body_.read_some();
    if (!chunk.ok()) co_return std::move(chunk).error();
    if (chunk->empty()) {
        eof_ = true;
        co_return false;
    }
    buf_.append(*chunk);
    co_return true;
}

asio::awaitable<Status> MultipartReader::skip_preamble() {
    // The body either begins with the first delimiter or with a preamble that
    // ends in a line break before it.
    while (unread().size() < dash_boundary_.size()) {
        auto more = co_await fill();
        if (!more.ok()) co_return fail(more.error());
        if (!*more) co_return fail("incomplete multipart stream: no boundary found");
    }
    if (unread().substr(0, dash_boundary_.size()) == dash_boundary_) {
        pos_ += dash_boundary_.size();
        state_ = State::AfterDelimiter;
        co_return Status();
    }
    while (true) {
        std::size_t hit = std::string_view(buf_).find(delimiter_, pos_);
        if (hit != std::string_view::npos) {
            pos_ = hit + delimiter_.size();
            state_ = State::AfterDelimiter;
            co_return Status();
        }
        // Keep only the bytes that could still begin a delimiter.
        std::size_t keep = std::min(unread().size(), delimiter_.size() - 1);
        pos_ = buf_.size() - keep;
        auto more = co_await fill();
        if (!more.ok()) co_return fail(more.error());
        if (!*more) co_return fail("incomplete multipart stream: no boundary found");
    }
}

asio::awaitable<Status> MultipartReader::read_after_delimiter() {
    // "--" closes the body; otherwise optional blanks and a line break open the
    // next field's headers.
    while (true) {
        std::string_view rest = unread();
        if (rest.size() >= 2 && rest.substr(0, 2) == "--") {
            pos_ += 2;
            state_ = State::Finished;
            co_return Status();
        }
        std::size_t blanks = 0;
        while (blanks < rest.size() && is_blank(rest[blanks])) ++blanks;
        if (blanks > kMaxPaddingBytes) co_return fail("too much padding after a multipart boundary");
        std::string_view after = rest.substr(blanks);
        if (after.size() >= 2) {
            if (after.substr(0, 2) != "\r\n") co_return fail("malformed multipart boundary line");
            pos_ += blanks + 2;
            state_ = State::Headers;
            co_return Status();
        }
        if (after.size() == 1 && after[0] != '\r' && !(blanks == 0 && after[0] == '-'))
            co_return fail("malformed multipart boundary line");
        auto more = co_await fill();
        if (!more.ok()) co_return fail(more.error());
        if (!*more) co_return fail("incomplete multipart stream after a boundary");
    }
}

asio::awaitable<Result<MultipartField>> MultipartReader::read_headers() {
    std::optional<Disposition> disposition;
    std::optional<std::string> content_type;
    std::size_t header_bytes = 0;
    while (true) {
        std::string_view rest = unread();
        std::size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
            if (header_bytes + rest.size() > kMaxHeaderBytes) co_return fail("multipart field headers are too large");
            auto more = co_await fill();
            if (!more.ok()) co_return fail(more.error());
            if (!*more) co_return fail("incomplete multipart stream in field headers");
            continue;
        }
        header_bytes += eol + 2;
        if (header_bytes > kMaxHeaderBytes) co_return fail("multipart field headers are too large");
        std::string_view line = rest.substr(0, eol);
        pos_ += eol + 2;
        if (line.empty()) break;
        if (is_blank(line.front())) co_return fail("folded multipart header lines are not supported");
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) co_return fail("malformed multipart header line");
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) co_return fail("malformed multipart header line");
        std::string_view value = trim_blanks(line.substr(colon + 1));
        if (boost::beast::iequals(name, "content-disposition")) {
            if (disposition) continue;  // the first one counts
            auto parsed = parse_disposition(value);
            if (!parsed.ok()) co_return fail(parsed.error().message());
            disposition = std::move(parsed).value();
        } else if (boost::beast::iequals(name, "content-type")) {
            if (!content_type) content_type = std::string(value);
        }
    }
    if (!disposition) co_return fail("multipart field has no Content-Disposition");
    if (!disposition->name) co_return fail("multipart field has no name");
    state_ = State::Data;
    co_return MultipartField{std::move(*disposition->name), std::move(disposition->file_name),
                             std::move(content_type)};
}

asio::awaitable<Result<std::optional<MultipartField>>> MultipartReader::next_field() {
    while (true) {
        switch (state_) {
            case State::Failed:
                co_return *error_;
            case State::Finished:
                co_return std::optional<MultipartField>();
            case State::Preamble: {
                auto done = co_await skip_preamble();
                if (!done.ok()) co_return std::move(done).error();
                break;
            }
            case State::Data: {
                auto chunk = co_await read_chunk();
                if (!chunk.ok()) co_return std::move(chunk).error();
                break;
            }
            case State::FieldEnded:
                state_ = State::AfterDelimiter;
                break;
            case State::AfterDelimiter: {
                auto done = co_await read_after_delimiter();
                if (!done.ok()) co_return std::move(done).error();
                break;
            }
            case State::Headers: {
                auto field = co_await read_headers();
                if (!field.ok()) co_return std::move(field).error();
                co_return std::optional<MultipartField>(std::move(field).value());
            }
        }
    }
}

asio::awaitable<Result<std::string_view>> MultipartReader::read_chunk() {
    if (state_ == State::Failed) co_return *error_;
    if (state_ != State::Data) co_return std::string_view();
    while (true) {
        // The search looks for the delimiter's leading CR with memchr, which keeps
        // it near memory speed on binary data.
        std::size_t at = std::string_view(buf_).find(delimiter_, pos_);
        if (at != std::string_view::npos) {
            if (at > pos_) {
                // Hand out the data before the delimiter; the next call finds the
                // delimiter at the front and ends the field.
                std::string_view data = std::string_view(buf_).substr(pos_, at - pos_);
                pos_ = at;
                co_return data;
            }
            pos_ = at + delimiter_.size();
            state_ = State::FieldEnded;
            co_return std::string_view();
        }
        // Everything but the last bytes, which could be the start of a delimiter
        // split across two reads, is certainly data.
        std::size_t held_back = std::min(unread().size(), delimiter_.size() - 1);
        std::size_t safe = unread().size() - held_back;
        if (safe > 0) {
            std::string_view data = std::string_view(buf_).substr(pos_, safe);
            pos_ += safe;
            co_return data;
        }
        auto more = co_await fill();
        if (!more.ok()) co_return fail(more.error());
        if (!*more) co_return fail("incomplete multipart stream in field data");
    }
}

}  // namespace tavrinel
