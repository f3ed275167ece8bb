// The UUID parser of the delete route against a reference built from the four
// accepted forms; refusals must take one of the four message forms, and an
// "invalid character" must name the character found at its position.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid_parse.hpp"
#include "fuzz_support.hpp"

namespace tavrinel {
namespace {

// This holds for empty text as well, since the loop then checks nothing.
bool hex_digits(std::string_view text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The 32 digits of a hyphenated 8-4-4-4-12 text, or none.
std::optional<std::string> hyphenated_digits(std::string_view text) {
    // Only 36 characters can be the 8-4-4-4-12 form. For example,
    // "123e4567-e89b-12d3-a456-426614174000" yields its 32 digits.
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // A hyphen must stand at exactly the four places 8, 13, 18 and 23, and nowhere else.
        if (hyphen_place != (text[i] == '-')) return std::nullopt;
        if (!hyphen_place) digits.push_back(text[i]);
    }
    if (!hex_digits(digits)) return std::nullopt;
    return digits;
}

// Four forms are accepted: 32 bare hex digits; 38 characters in braces around the hyphenated form;
// 45 characters starting with "urn:uuid:" in any case; or the plain 36-character hyphenated form.
// A 32- or 38-character text that fails its own test falls to the last branch, which refuses it by
// length.
std::optional<std::string> reference(std::string_view text) {
    std::optional<std::string> digits;
    if (text.size() == 32 && hex_digits(text)) digits = std::string(text);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        digits = hyphenated_digits(text.substr(1, 36));
    else if (text.size() == 45) {
        std::string prefix(text.substr(0, 9));
        for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix == "urn:uuid:") digits = hyphenated_digits(text.substr(9));
    } else {
        digits = hyphenated_digits(text);
    }
    if (!digits) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < digits->size(); ++i) {
        // Hyphens go before digits 8, 12, 16 and 20, and every digit is lowercased. So any
        // accepted form gives the same 36-character lowercase text.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>((*digits)[i]))));
    }
    return out;
}

// A character refusal is parsed as "invalid character: found `X` at N", and X must really start at
// byte N of the input. Searching from the right for "` at " keeps a backtick inside X from ending
// it early.
void check_refusal(std::string_view text, const std::string& message) {
    static constexpr std::string_view kCharacter = "invalid character: found `";
    if (message.starts_with(kCharacter)) {
        const std::size_t close = message.rfind("` at ");
        fuzz::check(close != std::string::npos && close >= kCharacter.size(), "malformed character message", message);
        const std::string found = message.substr(kCharacter.size(), close - kCharacter.size());
        // The offset 5 skips the five characters of "` at ".
        const std::size_t at = std::stoul(message.substr(close + 5));
        fuzz::check(at < text.size() && text.substr(at).starts_with(found), "the character is not where it is said",
                    message);
        return;
    }
    // Any other refusal must start with one of these three prefixes.
    const bool known = message.starts_with("invalid length: found ") ||
                       message.starts_with("invalid group count: expected 5") ||
                       message.starts_with("invalid group length in group ");
    fuzz::check(known, "an unknown refusal", message);
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrinel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The parser and the reference must agree on accepting. On success they must give the same
    // canonical text, and that text must parse back to itself.
    const Result<std::string> parsed = parse_uuid(text);
    const std::optional<std::string> expected = reference(text);
    fuzz::check(parsed.ok() == expected.has_value(), "the parser and the reference disagree", text);
    if (!parsed.ok()) {
        check_refusal(text, parsed.error().message());
        return 0;
    }
    fuzz::check(*parsed == *expected, "the parser gave another UUID", text);
    const Result<std::string> again = parse_uuid(*parsed);
    fuzz::check(again.ok() && *again == *parsed, "the stored form does not read back as itself", text);
    return 0;
}
