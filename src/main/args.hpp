// The command line: six options with environment fallbacks, and the help,
// version and usage-error texts the engine prints for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrinel {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// One option of the command definition.
struct OptionSpec {
    std::string long_name;   // "--data-dir"
    std::string value_name;  // "DATA_DIR"; empty for a flag
    std::string env_name;    // "TAVRINEL_DATA_DIR"; empty when there is none
    std::string default_value;
    std::optional<std::string> env_value;  // read when the definition is built
    bool takes_value() const { return !value_name.empty(); }
    // "--data-dir <DATA_DIR>", or "--stdio" for a flag.
    std::string display() const;
};

// The command definition: the environment variables are read once, when it is built.
struct CommandDefinition {
    std::string name;
    std::string version;
    std::string about;
    std::vector<OptionSpec> options;
};

// What the parse ends with when it does not yield Args: help or version (0) or a usage error (2).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

struct Args {
    std::filesystem::path data_dir;
    std::string python;
    std::filesystem::path worker;
    std::uint16_t ui_port = 0;
    std::uint16_t mcp_port = 0;
    bool stdio = false;
    // Tests only: how long a write may see no byte taken before the
    // connection is given up (the engine's own is a minute). Not an option:
    // read from TAVRINEL_TEST_WRITE_TIMEOUT_MS, never shown in the help.
    std::optional<std::chrono::milliseconds> test_write_timeout;

    static CommandDefinition command(const EnvLookup& env);
    // Parses the process's arguments; writes the help, version or usage error
    // and ends the process instead of returning when there is one.
    static Args parse(const std::vector<std::string>& arguments);
};

// The testable parse: `argv` includes the program name as its first element.
std::variant<Args, ParseExit> parse_args(const CommandDefinition& command, const std::vector<std::string>& argv);

inline constexpr const char* kTestWriteTimeoutVariable = "TAVRINEL_TEST_WRITE_TIMEOUT_MS";

// The test-only write time-out: a decimal number of milliseconds from 1 to
// 600,000; anything else (unset included) leaves the engine's own.
std::optional<std::chrono::milliseconds> read_test_write_timeout(const EnvLookup& env);

// The process environment as an EnvLookup.
std::optional<std::string> process_env(const char* name);

}  // namespace tavrinel
