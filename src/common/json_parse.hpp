// Parsing JSON text from outside (request bodies, MCP lines, worker replies,
// gateway answers, configuration files) under one nesting limit. The library
// copies, compares and writes values recursively, so a value nested tens of
// thousands deep would overflow a thread's stack long after it was parsed; the
// limit stops such text while it is being parsed, before any tree is built.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tavrinel {

// Arrays and objects may nest this deep; one level more is a syntax error.
inline constexpr std::size_t kJsonNestingLimit = 128;

// The text of numbers as they were written, for values that must come back
// digit for digit: the library holds a fraction, an exponent or an integer
// beyond 64 bits as a double, which keeps about 17 digits. Integers within 64
// bits are exact already and are not recorded.
struct NumberTexts {
    // Numbers inside at most this many arrays and objects are recorded: 1 is the
    // members of a top-level object, 2 also those of the objects of a top-level array.
    std::size_t levels = 2;
    // JSON pointer ("/id", "/0/id") to the number's text.
    std::map<std::string, std::string> by_pointer;

    // The text recorded for `pointer`, or null.
    const std::string* find(const std::string& pointer) const;
};

// Exactly one JSON value surrounded by nothing but white space. The error is
// the reader's message: the library's own for malformed text (without its
// "[json.exception...]" prefix), or nesting_limit_message's. With
// `number_texts`, the text of the floating-point numbers it asks for is kept there.
Result<Json> parse_json(std::string_view text, NumberTexts* number_texts = nullptr);

// "recursion limit exceeded at line L column C": L and C (both from 1, C in
// bytes) locate the bracket that opened the level beyond the limit. `text` must
// be well-formed up to that bracket, as it is when a parser stopped there.
std::string nesting_limit_message(std::string_view text);

// The library's message without its "[json.exception.<kind>.<n>] " prefix.
std::string json_reader_message(std::string_view what);

}  // namespace tavrinel
