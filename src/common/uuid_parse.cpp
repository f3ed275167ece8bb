/*
 * Accepts a UUID in bare, hyphenated, braced or urn form and returns it as 36 lower-case
 * characters. Once the wrapper is stripped, a single pass over the body rejects the first
 * character that is neither hex nor a hyphen and records the group lengths. A bad character is
 * therefore reported before any count or length problem. The remaining checks run in a fixed
 * order: bare length, group count, group lengths.
 */
#include "common/uuid_parse.hpp"

#include <array>
#include <cctype>

namespace tavrinel {

namespace {

constexpr std::size_t kLongestForm = 45;  // "urn:uuid:" and 36
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// The whole UTF-8 character that starts at `at`, for the message.
std::string_view character_at(std::string_view text, std::size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    // The lead byte decides how many bytes to take; a byte that leads nothing takes one, and
    // substr stops at the end of the text.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    return text.substr(at, length);
}

std::string lower_hex(std::string_view digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Hyphens go before digits 8, 12, 16 and 20 of the 32, giving the 8-4-4-4-12 form.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
    }
    return out;
}

}  // namespace

Result<std::string> parse_uuid(std::string_view text) {
    if (text.empty() || text.size() > kLongestForm) return Error("invalid length: found " + std::to_string(text.size()));

    std::string_view body = text;
    std::size_t offset = 0;
    bool bare = false;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, text.size() - 2);
        offset = 1;
    } else if (starts_with_ignoring_case(text, "urn:uuid:")) {
        body = text.substr(9);
        offset = 9;
    } else {
        bare = true;
    }

    std::array<std::size_t, 5> group_lengths{};
    std::size_t hyphens = 0;
    std::size_t group_start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '-') {
            if (hyphens < 4) group_lengths[hyphens] = i - group_start;
            ++hyphens;
            group_start = i + 1;
        } else if (!is_hex(c)) {
            // The position counts from the start of the whole text: in "{g" the g is reported at
            // 1.
            return Error("invalid character: found `" + std::string(character_at(body, i)) + "` at " +
                         std::to_string(offset + i));
        }
    }

    // Only the bare form may omit hyphens, and it then needs exactly 32 digits; a braced or urn
    // body without hyphens falls through to a group count of 1.
    if (hyphens == 0 && bare) {
        if (body.size() == 32) return lower_hex(body);
        return Error("invalid length: found " + std::to_string(text.size()));
    }
    // Three hyphens give "found 4"; any count but four ends here, before group lengths are looked
    // at.
    if (hyphens != 4) return Error("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
    group_lengths[4] = body.size() - group_start;
    std::string digits;
    for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
        if (group_lengths[g] != kGroupLengths[g])
            return Error("invalid group length in group " + std::to_string(g) + ": expected " +
                         std::to_string(kGroupLengths[g]) + ", found " + std::to_string(group_lengths[g]));
    }
    for (char c : body)
        if (c != '-') digits.push_back(c);
    return lower_hex(digits);
}

}  // namespace tavrinel
