/*
 * Checks SetupLog, the size-bounded log written during runtime set-up. Each test opens a log in a
 * temporary folder with arguments 100 and 40, which the assertions treat as a byte limit and the
 * amount kept after a cut. It then compares the file on disk with what was written. Trimming keeps
 * the end of the log from a line start where one exists, happens on open as well as on append, and
 * opening is refused for anything but a regular file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "integrations/setup_log.hpp"
#include "test_support.hpp"

namespace tavrinel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// "line 1\nline 2\n..." up to `last`.
std::string numbered_lines(int first, int last) {
    // Produces "line N\n" for each N from first to last inclusive; the result is empty when first
    // is greater than last.
    std::string out;
    for (int i = first; i <= last; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

// Past its limit the log keeps its end, from the first whole line in it, and
// stays bounded however much comes.
TEST(SetupLog, KeepsItsLastPartFromALineStart) {
    TempDir dir;
    const auto path = dir.path / "runtime-setup.log";
    write_text(path, "earlier\n");
    auto log = SetupLog::open(path, 100, 40);
    ASSERT_TRUE(log.ok()) << log.error().message();
    ASSERT_TRUE(log->append("first run\n").ok());
    EXPECT_EQ(read_text(path), "earlier\nfirst run\n");

    // Five hundred appends go far past the limit, and the size reported after each one must stay
    // within 100 bytes.
    for (int i = 1; i <= 500; ++i) {
        ASSERT_TRUE(log->append("line " + std::to_string(i) + "\n").ok());
        ASSERT_LE(log->size(), 100u);
    }
    const std::string kept = read_text(path);
    EXPECT_EQ(kept.size(), log->size());
    EXPECT_LE(kept.size(), 100u);
    // Whole lines, ending with the last one written.
    ASSERT_EQ(kept.rfind("line ", 0), 0u) << kept;
    // The number after "line " shows where the kept text starts; the tail is then rebuilt from
    // that number to 500 and compared whole.
    const int first = std::stoi(kept.substr(5));
    EXPECT_EQ(kept, numbered_lines(first, 500));
}

TEST(SetupLog, OneLineLongerThanWhatIsKeptIsKeptInPart) {
    TempDir dir;
    const auto path = dir.path / "runtime-setup.log";
    auto log = SetupLog::open(path, 100, 40);
    ASSERT_TRUE(log.ok());
    // The single line is 160 bytes and contains no line start to cut at, so only its last 40 bytes
    // remain: 30 a's, 9 b's and the newline.
    ASSERT_TRUE(log->append(std::string(150, 'a') + std::string(9, 'b') + "\n").ok());
    EXPECT_EQ(read_text(path), std::string(30, 'a') + std::string(9, 'b') + "\n");
}

TEST(SetupLog, ALogAlreadyPastTheLimitIsCutWhenOpened) {
    TempDir dir;
    const auto path = dir.path / "runtime-setup.log";
    write_text(path, numbered_lines(1, 100));
    auto log = SetupLog::open(path, 100, 40);
    ASSERT_TRUE(log.ok());
    const std::string kept = read_text(path);
    EXPECT_LE(kept.size(), 40u);
    EXPECT_EQ(kept, numbered_lines(std::stoi(kept.substr(5)), 100));
}

TEST(SetupLog, OnlyARegularFileIsOpened) {
    TempDir dir;
    const auto fifo = dir.path / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = SetupLog::open(fifo);
    ASSERT_FALSE(refused.ok());
    // A non-regular file is reported by its file name only, while a directory gives the system
    // message with its error number.
    EXPECT_EQ(refused.error().message(), "fifo.log is not a regular file");

    std::filesystem::create_directory(dir.path / "dir.log");
    auto directory = SetupLog::open(dir.path / "dir.log");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tavrinel
