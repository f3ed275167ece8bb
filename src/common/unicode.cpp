/*
 * Classifies code points against the Unicode White_Space set and walks UTF-8 text one scalar value
 * at a time to trim, split, validate and count it. Every walker goes through the one decoder,
 * which reports an invalid or cut-off sequence as length 0. The trimmer, splitter and counter then
 * treat that byte as a single non-space character and step past it, while the validator stops
 * there.
 */
#include "common/unicode.hpp"

#include <cstdint>

namespace tavrinel {

// The 25 code points listed make up the White_Space set; anything else, zero-width characters
// included, is not space.
bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
        case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return false;
    }
}

namespace {

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when invalid.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = b(pos);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) { out = c; return 1; }
    // The lead byte fixes the length and its payload bits: C2 A0 gives len 2 and cp 0x02, then
    // 0x02<<6 | 0x20 = 0xA0, the no-break space.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, so callers may pass any pos below the
    // size.
    if (pos + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(pos + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(pos + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 would give cp 0 with len 2), values past U+10FFFF and UTF-16
    // surrogates, so only scalar values come out.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        std::size_t len = decode(text, begin, cp);
        if (len == 0 || !is_unicode_white_space(cp)) break;
        begin += len;
    }
    // Walk forward remembering where the last non-space character ended.
    std::size_t end = begin, pos = begin;
    while (pos < text.size()) {
        char32_t cp;
        std::size_t len = decode(text, pos, cp);
        // Invalid bytes count as non-space, so a trailing one is kept and moves the end past it.
        if (len == 0) { pos += 1; end = pos; continue; }
        pos += len;
        if (!is_unicode_white_space(cp)) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        char32_t cp;
        std::size_t len = decode(text, pos, cp);
        // An invalid byte advances one byte and joins the current piece as non-space.
        bool space = len != 0 && is_unicode_white_space(cp);
        if (len == 0) len = 1;
        if (space) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += len;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp;
        std::size_t len = decode(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) {
        char32_t cp;
        std::size_t len = decode(text, pos, cp);
        // Each invalid byte counts as one, so an "a" followed by byte FF gives 2.
        pos += len == 0 ? 1 : len;
    }
    return n;
}

}  // namespace tavrinel
