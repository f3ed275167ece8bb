/*
 * Parses the command line against a CommandDefinition from Args::command, which reads each
 * option's environment variable once when built. parse_args accepts only long options as
 * --name=value or --name value, plus the help and version exits, refuses repeats and unknown
 * names, checks each value through apply_value, then fills unset value options from their variable
 * or default. Every refusal becomes a ParseExit with status 2. Args::parse prints a ParseExit and
 * ends the process, or else adds the test write time-out.
 */
#include "main/args.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "common/unicode.hpp"

namespace tavrinel {

namespace {

// Positions in CommandDefinition::options, in the order Args::command declares them.
enum OptionIndex : std::size_t { kDataDir, kPython, kWorker, kUiPort, kMcpPort, kStdio, kOptionCount };

// Keeps what follows the last slash of argv[0], so /opt/bin/tool gives tool; an empty argv or an
// empty first element falls back to tavrinel.
std::string program_file_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv.front().empty()) return "tavrinel";
    const std::string& invoked = argv.front();
    auto slash = invoked.find_last_of('/');
    return slash == std::string::npos ? invoked : invoked.substr(slash + 1);
}

std::string usage_line(const std::string& program) { return "Usage: " + program + " [OPTIONS]"; }

// Usage errors always carry status 2 and put everything on err, leaving out empty; the tip block
// appears only when a tip was given.
ParseExit usage_error(const std::string& program, const std::string& message, const std::string& tip = {}) {
    std::string err = "error: " + message + "\n";
    if (!tip.empty()) err += "\n  tip: " + tip + "\n";
    err += '\n';
    err += usage_line(program);
    err += "\n\nFor more information, try '--help'.\n";
    return ParseExit{2, {}, std::move(err)};
}

// Each option row shows its variable with the value read when the definition was built (nothing
// after the = when unset) and, for value options, its default; the --stdio flag gets no text.
std::string help_text(const CommandDefinition& command, const std::string& program) {
    struct Line {
        std::string spec;
        std::string text;
    };
    std::vector<Line> lines;
    for (const OptionSpec& option : command.options) {
        std::string text;
        if (!option.env_name.empty())
            text += "[env: " + option.env_name + "=" + option.env_value.value_or("") + "]";
        if (option.takes_value()) {
            if (!text.empty()) text += ' ';
            text += "[default: " + option.default_value + "]";
        }
        lines.push_back({"    " + option.display(), std::move(text)});
    }
    lines.push_back({"-h, --help", "Print help"});
    lines.push_back({"-V, --version", "Print version"});
    std::size_t width = 0;
    for (const Line& line : lines) width = std::max(width, line.spec.size());

    std::string out = command.about + "\n\n" + usage_line(program) + "\n\nOptions:\n";
    for (const Line& line : lines) {
        std::string row = "  " + line.spec;
        // Texts start two spaces past the widest spec: with the 25-character data-dir spec widest,
        // the 10-character "-h, --help" is followed by 17 spaces.
        if (!line.text.empty()) row += std::string(width - line.spec.size() + 2, ' ') + line.text;
        out += row + "\n";
    }
    return out;
}

// Jaro similarity, used to suggest the option a mistyped one was meant to be.
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // The match window is half the longer length minus one, never below zero: two 8-character
    // strings may match characters up to 3 positions apart.
    std::size_t window = std::max(a.size(), b.size()) / 2;
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> a_match(a.size()), b_match(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > window ? i - window : 0;
        std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (b_match[j] || a[i] != b[j]) continue;
            a_match[i] = b_match[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0;
    // Matched characters are compared in the order they appear in each string; every mismatch
    // counts, and half the count is the number of transpositions.
    for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_match[i]) continue;
        while (!b_match[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    double m = static_cast<double>(matches);
    // For data-dri against data-dir all 8 characters match and the swapped r and i give 2
    // mismatches, so the score is (1 + 1 + 7/8) / 3, about 0.958.
    return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::string similar_option_tip(const CommandDefinition& command, std::string_view long_arg) {
    // The leading -- and any =value are stripped first, so --data-dri=x is compared as data-dri.
    std::string_view typed = long_arg.substr(2);
    if (auto eq = typed.find('='); eq != std::string_view::npos) typed = typed.substr(0, eq);
    std::string best;
    // A name must score strictly above 0.7 to be offered; on equal scores the earlier name stays,
    // and help and version are candidates too.
    double best_score = 0.7;
    std::vector<std::string> names;
    for (const OptionSpec& option : command.options) names.push_back(option.long_name.substr(2));
    names.push_back("help");
    names.push_back("version");
    for (const std::string& name : names) {
        double score = jaro(typed, name);
        if (score > best_score) {
            best_score = score;
            best = name;
        }
    }
    return best.empty() ? std::string() : "a similar argument exists: '--" + best + "'";
}

// A port: a whole decimal number from 0 to 65535; the error is the reason.
std::variant<std::uint16_t, std::string> parse_port(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    // One leading sign is accepted and kept, so a negative number is reported as out of range
    // rather than as a bad digit: -5 gives "-5 is not in 0..=65535".
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (text.empty()) return std::string("cannot parse integer from empty string");
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string("invalid digit found in string");
    std::int64_t value = 0;
    std::string signed_text(negative ? "-" : "");
    signed_text.append(digits);
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type");
    if (value < 0 || value > 65535) return std::to_string(value) + " is not in 0..=65535";
    return static_cast<std::uint16_t>(value);
}

struct Parsed {
    std::optional<std::string> values[kOptionCount];
};

// Checks a value for its option's type and stores it into `args`; nullopt when it passes.
std::optional<std::string> apply_value(const OptionSpec& option, std::size_t index, const std::string& value,
                                       Args& args) {
    switch (index) {
        case kDataDir:
        case kWorker:
            // Both paths refuse only the empty value; any other text becomes the path unchanged.
            if (value.empty())
                return "a value is required for '" + option.display() + "' but none was supplied";
            (index == kDataDir ? args.data_dir : args.worker) = std::filesystem::path(value);
            return std::nullopt;
        case kPython:
            if (!is_valid_utf8(value)) return std::string("invalid UTF-8 was detected in one or more arguments");
            args.python = value;
            return std::nullopt;
        case kUiPort:
        case kMcpPort: {
            auto port = parse_port(value);
            // A bad port is reported with the raw value and the reason from parse_port, as in
            // invalid value 'abc' for '--ui-port <UI_PORT>': invalid digit found in string.
            if (auto* reason = std::get_if<std::string>(&port))
                return "invalid value '" + value + "' for '" + option.display() + "': " + *reason;
            (index == kUiPort ? args.ui_port : args.mcp_port) = std::get<std::uint16_t>(port);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string OptionSpec::display() const {
    return takes_value() ? long_name + " <" + value_name + ">" : long_name;
}

CommandDefinition Args::command(const EnvLookup& env) {
    CommandDefinition command{"tavrinel", "0.2.1", "Local multimodal evidence search", {}};
    // Each option's variable is read through env right here; the push order fixes the positions
    // OptionIndex names, so the two must change together.
    auto option = [&](std::string name, std::string value_name, std::string env_name, std::string fallback) {
        OptionSpec spec{std::move(name), std::move(value_name), std::move(env_name), std::move(fallback), {}};
        if (!spec.env_name.empty()) spec.env_value = env(spec.env_name.c_str());
        command.options.push_back(std::move(spec));
    };
    option("--data-dir", "DATA_DIR", "TAVRINEL_DATA_DIR", ".data");
    option("--python", "PYTHON", "TAVRINEL_PYTHON", "python3");
    option("--worker", "WORKER", "TAVRINEL_WORKER", "worker/media_worker.py");
    option("--ui-port", "UI_PORT", "", "4242");
    option("--mcp-port", "MCP_PORT", "", "4243");
    option("--stdio", "", "", "");
    return command;
}

std::variant<Args, ParseExit> parse_args(const CommandDefinition& command, const std::vector<std::string>& argv) {
    const std::string program = program_file_name(argv);
    Args args;
    // Indexed by an option's position in command.options; it refuses repeats and later picks the
    // options needing a fallback.
    bool seen[kOptionCount] = {};
    bool after_separator = false;

    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // There are no positional arguments: a bare word, a lone dash or anything after -- is
        // refused.
        if (after_separator || arg.size() < 2 || arg[0] != '-')
            return usage_error(program, "unexpected argument '" + arg + "' found");
        if (arg == "--") {
            after_separator = true;
            continue;
        }
        // Help and version end the parse when reached, so --help after a bad argument is never
        // seen and one before it wins.
        if (arg == "-h" || arg == "--help") return ParseExit{0, help_text(command, program), {}};
        if (arg == "-V" || arg == "--version") return ParseExit{0, command.name + " " + command.version + "\n", {}};
        if (!arg.starts_with("--")) return usage_error(program, "unexpected argument '" + arg + "' found");

        std::string name = arg;
        std::optional<std::string> inline_value;
        // The split is at the first =, so --python=a=b gives the value a=b and --ui-port= gives an
        // empty value that the port check refuses.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto found = std::find_if(command.options.begin(), command.options.end(),
                                  [&](const OptionSpec& option) { return option.long_name == name; });
        if (found == command.options.end())
            return usage_error(program, "unexpected argument '" + arg + "' found", similar_option_tip(command, arg));
        const OptionSpec& option = *found;
        std::size_t index = static_cast<std::size_t>(found - command.options.begin());
        if (seen[index])
            return usage_error(program, "the argument '" + option.display() + "' cannot be used multiple times");
        seen[index] = true;

        if (!option.takes_value()) {
            if (inline_value)
                return usage_error(program, "unexpected value '" + *inline_value + "' for '" + option.display() +
                                                "' found; no more were expected");
            // The only option without a value is --stdio, so any flag sets it.
            args.stdio = true;
            continue;
        }
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            // A following argument is the value unless it begins with a dash, a lone - excepted;
            // --worker -x is refused with a tip to write --worker=-x.
            bool next_is_value = i + 1 < argv.size() && (argv[i + 1] == "-" || !argv[i + 1].starts_with("-"));
            if (!next_is_value) {
                std::string tip;
                if (i + 1 < argv.size() && argv[i + 1] != "--")
                    tip = "to pass '" + argv[i + 1] + "' as a value, use '" + option.long_name + "=" + argv[i + 1] + "'";
                return usage_error(program, "a value is required for '" + option.display() + "' but none was supplied",
                                   tip);
            }
            value = argv[++i];
        }
        if (auto fault = apply_value(option, index, value, args)) return usage_error(program, *fault);
    }

    // Options absent from the command line come from their variable, else their default.
    for (std::size_t index = 0; index < kOptionCount; ++index) {
        const OptionSpec& option = command.options[index];
        // Variables are consulted only for options absent from the command line; one set to an
        // empty string still counts, so an empty TAVRINEL_DATA_DIR is refused.
        if (seen[index] || !option.takes_value()) continue;
        const std::string& value = option.env_value ? *option.env_value : option.default_value;
        if (auto fault = apply_value(option, index, value, args)) return usage_error(program, *fault);
    }
    return args;
}

std::optional<std::chrono::milliseconds> read_test_write_timeout(const EnvLookup& env) {
    const std::optional<std::string> text = env(kTestWriteTimeoutVariable);
    if (!text || text->empty()) return std::nullopt;
    std::uint32_t value = 0;
    const char* end = text->data() + text->size();
    auto [stop, fault] = std::from_chars(text->data(), end, value);
    // The whole text must be a plain decimal number: 250 gives 250 ms, while 0, 250ms, +250 or a
    // value past the 32-bit range all give nullopt.
    if (fault != std::errc() || stop != end || value < 1 || value > 600'000) return std::nullopt;
    return std::chrono::milliseconds(value);
}

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {

// Writes until done, retrying after a signal interruption; any other failure or a write that takes
// nothing stops it without a report.
void write_all(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Args Args::parse(const std::vector<std::string>& arguments) {
    auto outcome = parse_args(command(process_env), arguments);
    if (auto* args = std::get_if<Args>(&outcome)) {
        args->test_write_timeout = read_test_write_timeout(process_env);
        return std::move(*args);
    }
    const ParseExit& exit = std::get<ParseExit>(outcome);
    // write(2) leaves nothing in a stdio buffer for _Exit to drop; at most one of the two texts is
    // non-empty.
    write_all(STDOUT_FILENO, exit.out);
    write_all(STDERR_FILENO, exit.err);
    // Other runtime threads are still running: leave without running destructors under them.
    std::_Exit(exit.status);
}

}  // namespace tavrinel
