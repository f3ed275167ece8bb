// Base64: standard with padding, and URL-safe without padding.
#pragma once

#include <string>
#include <string_view>

namespace tavrinel {

std::string base64_encode(std::string_view data);
std::string base64url_encode_nopad(std::string_view data);

}  // namespace tavrinel
