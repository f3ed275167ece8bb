/*
 * Formats and writes log lines through one process-wide sink. log_event filters by level and
 * target, then, under the sink's mutex, stamps the UTC time, formats the line with or without
 * style codes and hands it to the writer. init_logging and set_log_writer replace the writer and
 * colour flag under the same mutex, so a swap never falls inside a line.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/unicode.hpp"

namespace tavrinel {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// A closed or full stream loses the line, never the process.
void write_whole(int fd, std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        // A partial write resumes where it stopped; EINTR retries, and an error or a zero-byte
        // write drops the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_stdout(std::string_view line) { write_whole(STDOUT_FILENO, line); }

struct Sink {
    std::mutex mutex;
    // Until init_logging or set_log_writer runs, lines go to standard output with colour.
    LogWriter writer = write_stdout;
    bool colour = true;
};

// The one sink of the process; the mutex keeps every line whole across threads.
Sink& sink() {
    // A function-local static is initialised once, even when several threads call first.
    static Sink instance;
    return instance;
}

std::string_view level_text(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "TRACE";
        case LogLevel::Debug: return "DEBUG";
        // Info and Warn are padded to five characters so that what follows the level lines up.
        case LogLevel::Info: return " INFO";
        case LogLevel::Warn: return " WARN";
        case LogLevel::Error: return "ERROR";
    }
    // Reached only for a value outside the listed enumerators.
    return "ERROR";
}

std::string_view level_colour(LogLevel level) {
    switch (level) {
        case LogLevel::Trace: return "\x1b[35m";
        case LogLevel::Debug: return "\x1b[34m";
        case LogLevel::Info: return "\x1b[32m";
        case LogLevel::Warn: return "\x1b[33m";
        case LogLevel::Error: return "\x1b[31m";
    }
    return "\x1b[31m";
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
}

}  // namespace

void write_standard_error(std::string_view line) { write_whole(STDERR_FILENO, line); }

// A value that is not valid Unicode counts as no value at all.
bool colour_wanted(const char* no_color) {
    return no_color == nullptr || no_color[0] == '\0' || !is_valid_utf8(no_color);
}

void init_logging() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.writer = write_stdout;
    s.colour = colour_wanted(std::getenv("NO_COLOR"));
}

void set_log_writer(LogWriter writer, bool colour) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.writer = std::move(writer);
    s.colour = colour;
}

bool log_enabled(LogLevel level, std::string_view target) {
    // Levels ordered below Info are dropped, and the target must be "tavrinel" itself or start
    // with "tavrinel::"; "tavrinelx" is rejected.
    if (level < LogLevel::Info) return false;
    constexpr std::string_view root = "tavrinel";
    if (!target.starts_with(root)) return false;
    std::string_view rest = target.substr(root.size());
    return rest.empty() || rest.starts_with("::");
}

std::string log_timestamp_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    // For a time before the epoch the remainder is negative, so one second is borrowed: -1.5 s
    // becomes -2 s and 500000 microseconds.
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    // UTC in ISO 8601 form with six fractional digits and a trailing Z.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return text;
}

std::string format_log_line(std::string_view time, LogLevel level, std::string_view target, std::string_view message,
                            const LogFields& fields, bool colour) {
    std::string line;
    // The extra 64 bytes cover the level, separators and style codes; fields may still grow the
    // string.
    line.reserve(time.size() + target.size() + message.size() + 64);
    append_styled(line, kDim, time, colour);
    line += ' ';
    append_styled(line, level_colour(level), level_text(level), colour);
    line += ' ';
    append_styled(line, kDim, target, colour);
    append_styled(line, kDim, ":", colour);
    line += ' ';
    line += message;
    // Fields follow in the container's iteration order as name=value, with values neither quoted
    // nor escaped.
    for (const auto& [name, value] : fields) {
        line += ' ';
        append_styled(line, kItalic, name, colour);
        append_styled(line, kDim, "=", colour);
        line += value;
    }
    line += '\n';
    return line;
}

void log_event(LogLevel level, std::string_view target, std::string_view message, LogFields fields) {
    // Filtering happens before the lock, so dropped events never contend for the sink.
    if (!log_enabled(level, target)) return;
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // Stamped under the lock, so the lines come out in the order of their times.
    s.writer(format_log_line(log_timestamp_now(), level, target, message, fields, s.colour));
}

}  // namespace tavrinel
