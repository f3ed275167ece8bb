/*
 * Serves the browser client: the index page with the token written into it, and the stylesheet,
 * scripts and image built into the executable, each copied into its response with a fixed content
 * type. The page goes out only when the peer's socket owner passes may_open_index. render_index
 * puts the HTML-attribute-escaped token in place of every placeholder.
 */
#include "main/page_handlers.hpp"

#include <unistd.h>

#include "app/app_state.hpp"
#include "web_assets.hpp"

namespace tavrinel {

// Each of the five characters becomes its entity and every other byte is copied as is, so `a"b`
// becomes `a&quot;b`. The reserve is only a starting size.
std::string escape_html_attribute(std::string_view text) {
    std::string out;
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
    out.reserve(page.size() + escaped.size());
    std::size_t from = 0;
    for (;;) {
        // Each search starts just after the last placeholder replaced. For the page
        // "x__TAVRINEL_TOKEN__y" and the token "ab" the result is "xaby", and a page without the
        // placeholder comes back unchanged.
        const auto at = page.find(kTokenPlaceholder, from);
        if (at == std::string_view::npos) break;
        out.append(page.substr(from, at - from));
        out += escaped;
        from = at + kTokenPlaceholder.size();
    }
    out.append(page.substr(from));
    return out;
}

HttpResponse handle_index(const AppState& state) {
    return bytes_response(http::status::ok, "text/html; charset=utf-8",
                          render_index(web_assets::index_html(), state.token));
}

bool may_open_index(uid_t uid) { return uid == ::geteuid() || uid == 0; }

HttpResponse handle_index_for_peer(const AppState& state, const Result<uid_t>& peer_owner) {
    // An owner that could not be found is refused in the same way as a foreign one.
    if (!peer_owner || !may_open_index(*peer_owner))
        return text_response(http::status::forbidden, std::string(kIndexOwnerOnly));
    return handle_index(state);
}

HttpResponse handle_style_css() {
    return bytes_response(http::status::ok, "text/css; charset=utf-8", std::string(web_assets::style_css()));
}

HttpResponse handle_app_js() {
    return bytes_response(http::status::ok, "application/javascript", std::string(web_assets::app_js()));
}

HttpResponse handle_connections_js() {
    return bytes_response(http::status::ok, "application/javascript",
                          std::string(web_assets::connections_js()));
}

HttpResponse handle_brand_png() {
    return bytes_response(http::status::ok, "image/png", std::string(web_assets::brand_png()));
}

}  // namespace tavrinel
