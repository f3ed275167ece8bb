// The five GET handlers that serve the browser client from the assets compiled
// into the executable. None of them needs the token; the UI guard still runs
// its host and origin checks and adds its headers to their answers.
#pragma once

#include <string>
#include <string_view>

#include "common/http.hpp"

namespace tavrinel {

struct AppState;

// The 18-byte placeholder the index page holds once, in its token meta element.
inline constexpr std::string_view kTokenPlaceholder = "__TAVRINEL_TOKEN__";

// Escapes the characters that mean something inside a double- or single-quoted
// HTML attribute value. Tokens the engine creates are hex digits and pass
// unchanged; a token written by hand into the token file cannot break the page.
std::string escape_html_attribute(std::string_view text);

// The page with every occurrence of the placeholder replaced by the escaped token.
std::string render_index(std::string_view page, std::string_view token);

// A fresh copy of the index page carrying the running engine's token.
HttpResponse handle_index(const AppState& state);
HttpResponse handle_style_css();
HttpResponse handle_app_js();
HttpResponse handle_connections_js();
HttpResponse handle_brand_png();

}  // namespace tavrinel
