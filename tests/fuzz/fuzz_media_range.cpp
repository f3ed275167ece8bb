// The media route's byte-range planning against a small reference model
// written straight from the route's rules. Input: the file size in decimal up
// to the first line feed (at most what a file's size can be, 2^63 - 1), then
// the Range header's text. Texts that are no usable range only have to leave
// the answer whole and unasked-for; every usable one must match the model.
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "routes/media_range.hpp"

namespace tavrinel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Planned {
    bool satisfiable;
    std::uint64_t start;
    std::uint64_t end;
};

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> model_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool model_usable(std::string_view range) {
    if (range.size() < 6 || range.substr(0, 6) != "bytes=") return false;
    for (char c : range) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 32 || u > 126)) return false;
    }
    return true;
}

Planned model(std::string_view range, std::uint64_t size) {
    const std::uint64_t last_byte = size == 0 ? 0 : size - 1;
    const std::string_view spec = range.substr(6);
    const std::size_t dash = spec.find('-');
    const std::string_view first = spec.substr(0, dash);
    const std::string_view last = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);
    std::uint64_t start;
    std::uint64_t end = last_byte;
    if (first.empty()) {
        const auto suffix = model_number(last);
        start = !suffix ? size : *suffix > size ? 0 : size - *suffix;
    } else {
        start = model_number(first).value_or(kMax);
        if (const auto until = model_number(last)) end = std::min(*until, last_byte);
    }
    if (start >= size || start > end) return {false, 0, 0};
    // The cap, without the overflow of start + cap - 1.
    if (end - start >= kMediaSliceCap) end = start + (kMediaSliceCap - 1);
    return {true, start, end};
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrinel;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    if (line == std::string_view::npos) return 0;
    std::uint64_t file_size = 0;
    auto [end, ec] = std::from_chars(input.data(), input.data() + line, file_size);
    if (ec != std::errc() || end != input.data() + line) return 0;
    if (file_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    const std::string_view range = input.substr(line + 1);

    const MediaSlice slice = plan_media_slice(range, file_size);
    if (!model_usable(range)) {
        fuzz::check(slice.satisfiable && !slice.partial && slice.start == 0, "an unusable range changed the answer");
        return 0;
    }
    const Planned expected = model(range, file_size);
    fuzz::check(slice.satisfiable == expected.satisfiable, "satisfiable differs from the model", range);
    if (!expected.satisfiable) return 0;
    fuzz::check(slice.partial, "a usable range was not partial", range);
    fuzz::check(slice.start == expected.start && slice.end == expected.end, "the slice differs from the model", range);
    fuzz::check(slice.length() <= kMediaSliceCap && slice.end < file_size, "the slice is out of bounds", range);
    return 0;
}
