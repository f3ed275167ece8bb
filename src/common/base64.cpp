/*
 * Encodes bytes as Base64 through one shared encoder. The standard form uses the alphabet ending
 * in '+' and '/' and pads with '='. The URL-safe form ends in '-' and '_' and has no padding.
 */
#include "common/base64.hpp"

#include <cstdint>

namespace tavrinel {
namespace {

std::string encode(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    // Reserves the padded length, for example 5 bytes give (5 + 2) / 3 * 4 = 8 characters;
    // unpadded output is never longer, so one reservation serves both forms.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through unsigned char so that bytes above 127 do not sign-extend into the high bits of
    // the 24-bit group.
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One leftover byte yields two characters and two bytes yield three; for example 'M' alone
    // gives "TQ", then "==" when padding.
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = byte(i) << 16;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
        out.push_back(alphabet[v >> 18 & 63]);
        out.push_back(alphabet[v >> 12 & 63]);
        out.push_back(alphabet[v >> 6 & 63]);
        if (pad) out += "=";
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view data) {
    return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64url_encode_nopad(std::string_view data) {
    return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace tavrinel
