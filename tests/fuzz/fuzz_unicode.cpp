// The Unicode helpers against references built on other decoders: validity
// against the JSON library's strict UTF-8 check, and trimming, splitting and
// counting against the C library's UTF-8 decoder (an invalid byte being one
// character that is no white space, as the helpers keep such bytes).
#include <clocale>
#include <cstdint>
#include <cuchar>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "fuzz_support.hpp"

namespace tavrinel {
namespace {

struct Unit {
    std::size_t pos;
    std::size_t length;
    bool valid;
    bool space;
};

std::vector<Unit> units_of(std::string_view text) {
    std::vector<Unit> units;
    for (std::size_t pos = 0; pos < text.size();) {
        std::mbstate_t state{};
        char32_t c = 0;
        const std::size_t n = std::mbrtoc32(&c, text.data() + pos, text.size() - pos, &state);
        if (n == 0) {  // the NUL character
            units.push_back({pos, 1, true, false});
            pos += 1;
        } else if (n > 4 || c > 0x10FFFF) {
            // -1 (invalid), -2 (incomplete), -3 (never for UTF-8); the C library
            // also decodes the old five- and six-byte forms beyond U+10FFFF.
            units.push_back({pos, 1, false, false});
            pos += 1;
        } else {
            units.push_back({pos, n, true, is_unicode_white_space(c)});
            pos += n;
        }
    }
    return units;
}

bool json_accepts(std::string_view text) {
    try {
        (void)Json(std::string(text)).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

std::size_t offset_in(std::string_view whole, std::string_view part) {
    fuzz::check(part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size(),
                "a result that is not part of its text");
    return static_cast<std::size_t>(part.data() - whole.data());
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) tavrinel::fuzz::broken("no C.UTF-8 locale");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrinel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<Unit> units = units_of(text);

    bool all_valid = true;
    for (const Unit& unit : units) all_valid = all_valid && unit.valid;
    fuzz::check(is_valid_utf8(text) == all_valid, "validity differs from the C library's decoder");
    fuzz::check(is_valid_utf8(text) == json_accepts(text), "validity differs from the JSON library's");
    if (all_valid) fuzz::check(utf8_length(text) == units.size(), "the length is not the number of characters");

    // Trimming drops the white space units at both ends and nothing else.
    std::size_t first = 0;
    while (first < units.size() && units[first].space) ++first;
    std::size_t last = units.size();
    while (last > first && units[last - 1].space) --last;
    const std::size_t begin = first < units.size() ? units[first].pos : text.size();
    const std::size_t end = last > first ? units[last - 1].pos + units[last - 1].length : begin;
    const std::string_view trimmed = trim_white_space(text);
    fuzz::check(offset_in(text, trimmed) == begin && trimmed.size() == end - begin, "trimmed the wrong part");

    // Splitting gives the maximal runs of units that are no white space.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < units.size();) {
        if (units[i].space) {
            ++i;
            continue;
        }
        const std::size_t from = units[i].pos;
        while (i < units.size() && !units[i].space) ++i;
        runs.emplace_back(from, units[i - 1].pos + units[i - 1].length - from);
    }
    const std::vector<std::string_view> pieces = split_white_space(text);
    fuzz::check(pieces.size() == runs.size(), "split into another number of pieces");
    for (std::size_t i = 0; i < pieces.size(); ++i)
        fuzz::check(offset_in(text, pieces[i]) == runs[i].first && pieces[i].size() == runs[i].second,
                    "a piece differs");
    return 0;
}
