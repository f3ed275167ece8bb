/*
 * Turns the Range header of one media request into an inclusive byte slice of a file of known
 * size, and picks a file's Content-Type by its extension. plan_media_slice takes the header as a
 * range only when usable_range accepts it. It splits the text after "bytes=" at its first dash and
 * reads each half with range_number. It then clamps the slice to the file and caps its length at
 * kMediaSliceCap. Text that is not a range gives the whole file, still capped.
 */
#include "routes/media_range.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace tavrinel {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Only text that begins with "bytes=" and holds nothing but tab and printable ASCII counts as a
// range; "bytes=" alone passes here and is then refused as unsatisfiable.
bool usable_range(std::string_view text) {
    if (text.size() < 6 || !text.starts_with("bytes=")) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
    });
}

// An optional single "+", then one or more digits, within 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Stops before value * 10 + digit would pass 2^64 - 1: with value 1844674407370955161, a
        // digit 5 gives exactly the maximum and a digit 6 fails.
        if (value > (kMaxU64 - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

MediaSlice plan_media_slice(std::string_view range, std::uint64_t size) {
    const std::uint64_t last_byte = size == 0 ? 0 : size - 1;
    MediaSlice slice;
    if (!usable_range(range)) {
        slice.start = 0;
        slice.end = last_byte;
    } else {
        std::string_view spec = range.substr(6);
        std::string_view first = spec;
        std::string_view last;
        if (auto dash = spec.find('-'); dash != std::string_view::npos) {
            first = spec.substr(0, dash);
            last = spec.substr(dash + 1);
        }
        if (first.empty()) {
            auto suffix = range_number(last);
            // Suffix form, the last N bytes: with size 1000, "-200" gives 800 to 999 and "-5000"
            // gives 0 to 999, while "-0" or an unreadable N sets start to size, which the check
            // below refuses.
            slice.start = !suffix ? size : *suffix > size ? 0 : size - *suffix;
            slice.end = last_byte;
        } else {
            // An unreadable first number becomes the largest value, so the check below refuses it;
            // an unreadable or missing last one, as in "100-" or "0-5,10-20", runs the slice to
            // the last byte.
            slice.start = range_number(first).value_or(kMaxU64);
            auto until = range_number(last);
            slice.end = until ? std::min(*until, last_byte) : last_byte;
        }
        if (slice.start >= size || slice.start > slice.end) {
            slice.satisfiable = false;
            return slice;
        }
        slice.partial = true;
    }
    // Example: with no range on a 100 MiB file the slice is 0 to 33554431, with partial still
    // false.
    slice.end = std::min(slice.end, slice.start + (kMediaSliceCap - 1));
    return slice;
}

std::string_view media_content_type(const std::filesystem::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"md", "text/plain; charset=utf-8"},  {"py", "text/plain; charset=utf-8"},
        {"rs", "text/plain; charset=utf-8"},  {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/plain; charset=utf-8"}, {"log", "text/plain; charset=utf-8"},
        {"json", "application/json"},         {"pdf", "application/pdf"},
        {"png", "image/png"},                 {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
        {"webp", "image/webp"},               {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},           {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},               {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},                {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},                 {"flac", "audio/flac"},
    };
    std::string name = file.filename().native();
    auto dot = name.find_last_of('.');
    // A leading dot starts a hidden file's name, not an extension.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string extension = name.substr(dot + 1);
    // Only ASCII letters are folded, so "Photo.JPG" maps to image/jpeg.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [known, type] : kTypes)
        if (extension == known) return type;
    return "application/octet-stream";
}

}  // namespace tavrinel
