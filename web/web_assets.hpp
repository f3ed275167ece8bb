// The browser client's files, compiled into the executable at build time
// (see cmake/web_assets.cmake). Each accessor returns the file's exact bytes.
#pragma once

#include <string_view>

namespace tavrinel::web_assets {

std::string_view index_html();
std::string_view style_css();
std::string_view app_js();
std::string_view connections_js();
std::string_view brand_png();

}  // namespace tavrinel::web_assets
