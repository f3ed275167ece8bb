// The Unicode White_Space set, for trimming and splitting text as the engine's
// peers do (UTF-8 in, UTF-8 out; invalid sequences are kept as they are).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrinel {

bool is_unicode_white_space(char32_t c);
// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
// Splits at runs of White_Space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace tavrinel
