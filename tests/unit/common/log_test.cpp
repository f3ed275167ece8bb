/*
 * Checks how a log line is laid out, with and without terminal colour codes, and the rule that
 * decides colour from an environment-style value. It also checks the filter by level and target,
 * the timestamp form, and that the process-wide writer receives whole lines when many threads log
 * at once. format_log_line gets a fixed timestamp so its output can be compared exactly. The sink
 * test routes all logging through set_log_writer and puts back a writer that discards lines when
 * it is done.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "common/log.hpp"

namespace tavrinel {
namespace {

constexpr const char* kTime = "2026-01-02T03:04:05.000006Z";

TEST(LogLine, PlainLayout) {
    EXPECT_EQ(format_log_line(kTime, LogLevel::Info, "tavrinel", "Tavrinel UI http://127.0.0.1:4242", {}, false),
              "2026-01-02T03:04:05.000006Z  INFO tavrinel: Tavrinel UI http://127.0.0.1:4242\n");
    EXPECT_EQ(format_log_line(kTime, LogLevel::Warn, "tavrinel::app", "Ingestion failed",
                              {{"source", "1234"}, {"error", "invalid type: null, expected a sequence"}}, false),
              "2026-01-02T03:04:05.000006Z  WARN tavrinel::app: Ingestion failed source=1234 "
              "error=invalid type: null, expected a sequence\n");
}

// Levels are padded on the left to five characters, so INFO and WARN gain a space and the target
// starts in the same column for every level.
TEST(LogLine, LevelsRightAlignedInFive) {
    const std::pair<LogLevel, const char*> levels[] = {{LogLevel::Trace, "TRACE"}, {LogLevel::Debug, "DEBUG"},
                                                       {LogLevel::Info, " INFO"},  {LogLevel::Warn, " WARN"},
                                                       {LogLevel::Error, "ERROR"}};
    for (auto [level, text] : levels)
        EXPECT_EQ(format_log_line(kTime, level, "t", "m", {}, false), std::string(kTime) + " " + text + " t: m\n");
}

TEST(LogLine, ColouredLayout) {
    // Every part but the message and field values gets its own escape sequence, each closed by a
    // reset: dim for the timestamp, target, colon and '=', italic for field keys, and a colour per
    // level.
    EXPECT_EQ(format_log_line(kTime, LogLevel::Warn, "tavrinel::app", "Ingestion failed", {{"source", "s1"}}, true),
              "\x1b[2m2026-01-02T03:04:05.000006Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mtavrinel::app\x1b[0m"
              "\x1b[2m:\x1b[0m Ingestion failed \x1b[3msource\x1b[0m\x1b[2m=\x1b[0ms1\n");
    const std::pair<LogLevel, const char*> colours[] = {{LogLevel::Trace, "\x1b[35mTRACE"},
                                                        {LogLevel::Debug, "\x1b[34mDEBUG"},
                                                        {LogLevel::Info, "\x1b[32m INFO"},
                                                        {LogLevel::Error, "\x1b[31mERROR"}};
    for (auto [level, coloured] : colours)
        EXPECT_NE(format_log_line(kTime, level, "t", "m", {}, true).find(coloured), std::string::npos);
}

// A null or empty value keeps colour on, and any non-empty value that is valid UTF-8 turns it off.
// Invalid UTF-8 counts as unset, including a lone high byte, a sequence cut short, and an encoded
// surrogate.
TEST(LogColour, OnlyANonEmptyUnicodeNoColorTurnsItOff) {
    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    EXPECT_FALSE(colour_wanted("1"));
    EXPECT_FALSE(colour_wanted("caf\xc3\xa9"));
    // Values that are not valid UTF-8 leave colour on.
    EXPECT_TRUE(colour_wanted("\xff"));
    EXPECT_TRUE(colour_wanted("1\xc3"));
    EXPECT_TRUE(colour_wanted("\xed\xa0\x80"));  // an encoded surrogate
}

TEST(LogFilter, OnlyTheEngineTargetsAtInfoAndAbove) {
    struct Case {
        LogLevel level;
        const char* target;
        bool passes;
    };
    // A target passes only if it is exactly the engine name or that name followed by "::". A
    // longer name or a single colon fails, and Debug and Trace are dropped even for the engine's
    // own targets.
    const Case cases[] = {
        {LogLevel::Info, "tavrinel", true},          {LogLevel::Warn, "tavrinel::app", true},
        {LogLevel::Error, "tavrinel::main::x", true}, {LogLevel::Debug, "tavrinel", false},
        {LogLevel::Trace, "tavrinel::app", false},    {LogLevel::Info, "tavrinelx", false},
        {LogLevel::Info, "tavrinel:app", false},      {LogLevel::Error, "hyper", false},
        {LogLevel::Warn, "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(log_enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LogTimestamp, Rfc3339UtcWithMicroseconds) {
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)");
    std::string now = log_timestamp_now();
    EXPECT_TRUE(std::regex_match(now, form)) << now;
}

TEST(LogSink, WritesWholeFilteredLinesFromManyThreads) {
    std::mutex mutex;
    std::vector<std::string> lines;
    set_log_writer(
        [&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        },
        false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                log_info("tavrinel", "event", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
                log_event(LogLevel::Debug, "tavrinel", "dropped");
                log_warn("other", "dropped");
            }
        });
    for (auto& thread : threads) thread.join();
    // The writer is process-wide and the capturing lambda refers to locals of this test. It is
    // swapped for one that discards lines before those locals go out of scope.
    set_log_writer([](std::string_view) {}, false);

    // 8 threads each log 50 info events, which gives 400 lines. Every debug event and every event
    // with another target must have been filtered out.
    ASSERT_EQ(lines.size(), 400u);
    // Each line must match from start to end, so two writes that interleave would show up as a
    // malformed line. thread takes a single digit because t runs from 0 to 7.
    const std::regex whole(R"(\S+Z  INFO tavrinel: event thread=\d i=\d+\n)");
    for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace tavrinel
