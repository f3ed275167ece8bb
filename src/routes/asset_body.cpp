/*
 * Builds asset answers. escape_html_attribute makes a token harmless inside an attribute, and
 * render_index yields the whole index page as one string. AssetBody splits the page into views
 * over its own bytes plus the escaped token it owns, and read_some hands them out one per call
 * until an empty view marks the end. asset_response takes the length from the body's precomputed
 * size before handing the body to the client's stream, so the page bytes behind the views must
 * outlive the body.
 */
#include "routes/asset_body.hpp"

namespace tavrinel {

std::string escape_html_attribute(std::string_view text) {
    std::string out;
    // Reserving the input size is only a lower bound, since each escape lengthens the text: `a"b`
    // becomes the 8 characters `a&quot;b`.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string render_index(std::string_view page, std::string_view token) {
    const std::string escaped = escape_html_attribute(token);
    std::string out;
    // This reserve fits a page holding the placeholder once; further occurrences only make the
    // string grow.
    out.reserve(page.size() + escaped.size());
    std::size_t from = 0;
    for (;;) {
        const auto at = page.find(kTokenPlaceholder, from);
        if (at == std::string_view::npos) break;
        out.append(page.substr(from, at - from));
        out += escaped;
        // Searching resumes past the placeholder just consumed, so the same spot is never matched
        // twice.
        from = at + kTokenPlaceholder.size();
    }
    out.append(page.substr(from));
    return out;
}

AssetBody::AssetBody(std::string_view bytes) : size_(bytes.size()) {
    if (!bytes.empty()) pieces_.push_back(bytes);
}

// pieces_ holds views into escaped_token_, which this object owns, so a copy would point into the
// other object's string; that is why copying is deleted.
AssetBody::AssetBody(std::string_view page, std::string_view token) : escaped_token_(escape_html_attribute(token)) {
    std::size_t from = 0;
    for (;;) {
        const auto at = page.find(kTokenPlaceholder, from);
        if (at == std::string_view::npos) break;
        pieces_.push_back(page.substr(from, at - from));
        pieces_.push_back(escaped_token_);
        from = at + kTokenPlaceholder.size();
    }
    pieces_.push_back(page.substr(from));
    // An empty piece (a page that starts or ends with the placeholder yields one) is dropped,
    // because read_some's empty view means the end of the body.
    std::erase_if(pieces_, [](std::string_view piece) { return piece.empty(); });
    for (std::string_view piece : pieces_) size_ += piece.size();
}

// Once every piece has been handed out, each further call returns the empty view.
boost::asio::awaitable<Result<std::string_view>> AssetBody::read_some() {
    if (next_ == pieces_.size()) co_return std::string_view{};
    co_return pieces_[next_++];
}

HttpResponse asset_response(ClientConnection& client, std::string_view content_type,
                            std::unique_ptr<AssetBody> body) {
    // 11 is HTTP/1.1.
    HttpResponse res{http::status::ok, 11};
    res.set(http::field::content_type, content_type);
    // The size is read before ownership of the body passes to the client.
    const std::uint64_t length = body->size();
    res.content_length(length);
    client.stream_body(std::move(body), length);
    return res;
}

}  // namespace tavrinel
