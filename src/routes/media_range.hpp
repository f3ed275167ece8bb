// Which slice of a stored file one media answer carries: the byte-range
// grammar of the media route, its 32 MiB cap and the content-type table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tavrinel {

// The most one media answer carries: 32 MiB.
inline constexpr std::uint64_t kMediaSliceCap = 32ull * 1024 * 1024;

struct MediaSlice {
    bool satisfiable = true;  // false: answer 416 with "bytes */<size>"
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    bool partial = false;   // the request asked for a range
    // 206 when a range was asked for or the slice stops short of the end, else 200.
    bool partial_content(std::uint64_t size) const { return partial || end + 1 < size; }
    std::uint64_t length() const { return end - start + 1; }
};

// `range` is the first Range header's text as header_text gives it ("" when
// absent or holding bytes outside visible ASCII and tab). The slice is capped.
MediaSlice plan_media_slice(std::string_view range, std::uint64_t size);

// The Content-Type for a stored file, by its extension in any letter case.
std::string_view media_content_type(const std::filesystem::path& file);

}  // namespace tavrinel
