#include "main/page_handlers.hpp"

#include "app/app_state.hpp"
#include "web_assets.hpp"

namespace tavrinel {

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
