// Reading a UUID from text in its four usual forms: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, and that form after a
// "urn:uuid:" prefix (any letter case); digits in either case.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavrinel {

// The UUID in the lower-case hyphenated form ids are stored in, or the reason
// the text is none: "invalid character: found `C` at N", "invalid length:
// found L", "invalid group count: expected 5, found G" or "invalid group length
// in group G: expected E, found L".
Result<std::string> parse_uuid(std::string_view text);

}  // namespace tavrinel
