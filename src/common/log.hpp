// The process-wide log sink. Every event carries a level, a target (the module
// that speaks, e.g. "tavrinel::app") and a message with optional named fields.
// Only the engine's own targets at INFO and above are written, one whole line
// per event, to standard output.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrinel {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

using LogFields = std::vector<std::pair<std::string, std::string>>;

// Where finished lines go; each call receives one complete line with its line feed.
using LogWriter = std::function<void(std::string_view line)>;

// Installs the sink: reads NO_COLOR once and writes to standard output.
void init_logging();
// A writer for standard error, for modes whose standard output is not the log's.
void write_standard_error(std::string_view line);
// Replaces where lines go and whether they are coloured (tests).
void set_log_writer(LogWriter writer, bool colour);

// True when an event of this level and target passes the fixed "tavrinel=info" filter.
bool log_enabled(LogLevel level, std::string_view target);

void log_event(LogLevel level, std::string_view target, std::string_view message, LogFields fields = {});
inline void log_info(std::string_view target, std::string_view message, LogFields fields = {}) {
    log_event(LogLevel::Info, target, message, std::move(fields));
}
inline void log_warn(std::string_view target, std::string_view message, LogFields fields = {}) {
    log_event(LogLevel::Warn, target, message, std::move(fields));
}

// One event's line, without the filter: `time` is RFC 3339 UTC text.
std::string format_log_line(std::string_view time, LogLevel level, std::string_view target, std::string_view message,
                            const LogFields& fields, bool colour);
// The current time as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string log_timestamp_now();
// True unless `no_color` holds a non-empty value that is valid Unicode (UTF-8).
bool colour_wanted(const char* no_color);

}  // namespace tavrinel
