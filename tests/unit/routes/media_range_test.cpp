/*
 * Checks plan_media_slice, which turns a Range header value and a file size into one inclusive
 * byte span, a flag for whether that span can be met, and whether the answer is partial. It also
 * checks media_content_type, which picks a type from a file's extension.
 */
#include <gtest/gtest.h>

#include "routes/media_range.hpp"

namespace tavrinel {
namespace {

// One expected outcome; start, end and partial_content are compared only when satisfiable is true.
struct RangeCase {
    const char* range;
    bool satisfiable;
    std::uint64_t start, end;
    bool partial_content;
};

// The ASSERT leaves the loop at the first case whose satisfiable flag differs, and the span of an
// unsatisfiable slice is never compared.
void check(std::uint64_t size, const std::vector<RangeCase>& cases) {
    for (const RangeCase& c : cases) {
        MediaSlice slice = plan_media_slice(c.range, size);
        ASSERT_EQ(slice.satisfiable, c.satisfiable) << size << " [" << c.range << "]";
        if (!c.satisfiable) continue;
        EXPECT_EQ(slice.start, c.start) << c.range;
        EXPECT_EQ(slice.end, c.end) << c.range;
        // partial_content takes the file size, so the same span can be whole for one file and
        // partial for another.
        EXPECT_EQ(slice.partial_content(size), c.partial_content) << c.range;
    }
}

// With no header the whole file goes out as a non-partial answer, while bytes=0- covers the same
// bytes yet is partial. A suffix longer than the file clamps to 0, an end past it clamps to 99,
// and a comma list gives the whole file.
TEST(MediaRange, HundredByteFile) {
    check(100, {
                   {"", true, 0, 99, false},
                   {"bytes=0-", true, 0, 99, true},
                   {"bytes=10-19", true, 10, 19, true},
                   {"bytes=-10", true, 90, 99, true},
                   {"bytes=-500", true, 0, 99, true},
                   {"bytes=50", true, 50, 99, true},
                   {"bytes=0-1000", true, 0, 99, true},
                   {"bytes=0-1,5-9", true, 0, 99, true},
                   {"bytes=+5-+9", true, 5, 9, true},
                   {"bytes=99-99", true, 99, 99, true},
                   {"bytes=100-", false, 0, 0, false},
                   {"bytes=-0", false, 0, 0, false},
                   {"bytes=-", false, 0, 0, false},
                   {"bytes=x-5", false, 0, 0, false},
                   {"bytes=20-10", false, 0, 0, false},
                   {"bytes= 0-9", false, 0, 0, false},
                   {"bytes=-5-", false, 0, 0, false},
                   {"bytes=18446744073709551616-", false, 0, 0, false},
                   // Not usable: ignored, as if there were no Range header.
                   {"items=0-9", true, 0, 99, false},
                   {"Bytes=0-9", true, 0, 99, false},
                   {"bytes", true, 0, 99, false},
                   {"bytes=\x01" "0-9", true, 0, 99, false},
               });
}

TEST(MediaRange, LargeFilesAreCappedAt32MiB) {
    // Above 32 MiB (33,554,432 bytes) no slice runs further than that many bytes from its start.
    // Even with no header only 0 to 33,554,431 goes out, as a partial answer.
    check(50'000'000, {
                          {"", true, 0, 33'554'431, true},
                          {"bytes=40000000-", true, 40'000'000, 49'999'999, true},
                          {"bytes=0-49999999", true, 0, 33'554'431, true},
                          {"bytes=-20000000", true, 30'000'000, 49'999'999, true},
                      });
    // At exactly 32 MiB the capped span is the whole file, so the answer is not partial.
    check(33'554'432, {{"", true, 0, 33'554'431, false}});
}

TEST(MediaRange, EmptyFile) {
    // An empty file still yields a satisfiable 0-to-0 slice when there is no header, but any range
    // on it cannot be met.
    check(0, {{"", true, 0, 0, false}, {"bytes=0-", false, 0, 0, false}, {"bytes=-5", false, 0, 0, false}});
}

TEST(MediaContentType, ByExtensionIgnoringCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/s/source.md", "text/plain; charset=utf-8"}, {"a.TXT", "text/plain; charset=utf-8"},
        {"a.csv", "text/plain; charset=utf-8"},         {"a.json", "application/json"},
        {"a.pdf", "application/pdf"},                   {"a.PNG", "image/png"},
        {"a.jpeg", "image/jpeg"},                       {"a.JPG", "image/jpeg"},
        {"clip.MP4", "video/mp4"},                      {"a.mov", "video/quicktime"},
        {"a.mkv", "video/x-matroska"},                  {"a.webm", "video/webm"},
        {"a.wav", "audio/wav"},                         {"a.mp3", "audio/mpeg"},
        {"a.m4a", "audio/mp4"},                         {"a.ogg", "audio/ogg"},
        {"a.flac", "audio/flac"},                       {"a.webp", "image/webp"},
        {"a.gif", "image/gif"},                         {"source.docx", "application/octet-stream"},
        {"source.html", "application/octet-stream"},    {"noextension", "application/octet-stream"},
        {"/dir.pdf/file", "application/octet-stream"},  {"a.tar.gz", "application/octet-stream"},
        {"a.\xff", "application/octet-stream"},
    };
    // Only the last path component's final extension counts, compared without case; unknown,
    // compound and missing extensions give application/octet-stream.
    for (auto [file, type] : cases) EXPECT_EQ(media_content_type(file), type) << file;
}

}  // namespace
}  // namespace tavrinel
