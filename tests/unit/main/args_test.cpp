/*
 * Tests the command-line parser built by Args::command and parse_args. The parse helper adds a
 * program path and serves environment lookups from a map, so no case reads the real environment. A
 * successful parse yields Args, with each value taken from its option, else from its variable,
 * else from the default. Every other outcome is a ParseExit holding an exit status plus standard
 * output and standard error text, which are compared verbatim. A separate reader takes the test
 * write timeout from its variable alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "main/args.hpp"

namespace tavrinel {
namespace {

using Env = std::map<std::string, std::string>;

std::variant<Args, ParseExit> parse(std::vector<std::string> argv, const Env& env = {}) {
    // argv[0] is added here, so each case lists only its arguments; the lookup answers nullopt for
    // any name not in env.
    argv.insert(argv.begin(), "/opt/bin/tavrinel");
    auto lookup = [&env](const char* name) -> std::optional<std::string> {
        auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
    return parse_args(Args::command(lookup), argv);
}

// Every usage error ends with this text, after the message and the optional tip.
std::string usage_tail() { return "\nUsage: tavrinel [OPTIONS]\n\nFor more information, try '--help'.\n"; }

TEST(CommandLine, ValuesFromOptionEnvironmentOrDefault) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        Env env;
        std::string data_dir, python, worker;
        std::uint16_t ui_port, mcp_port;
        bool stdio;
    };
    // Ports are taken as given, including 0, 65535 and a leading plus. Paths and the python value
    // are kept exactly as written, even when empty or "-", and only the first "=" separates an
    // option from its value.
    const Case cases[] = {
        {"defaults", {}, {}, ".data", "python3", "worker/media_worker.py", 4242, 4243, false},
        {"environment", {}, {{"TAVRINEL_DATA_DIR", "/x"}, {"TAVRINEL_PYTHON", "/usr/bin/python3"}, {"TAVRINEL_WORKER", "w.py"}},
         "/x", "/usr/bin/python3", "w.py", 4242, 4243, false},
        {"option beats environment", {"--data-dir", "/y"}, {{"TAVRINEL_DATA_DIR", "/x"}},
         "/y", "python3", "worker/media_worker.py", 4242, 4243, false},
        {"equals form", {"--data-dir=/y", "--ui-port=0", "--mcp-port", "65535", "--stdio"}, {},
         "/y", "python3", "worker/media_worker.py", 0, 65535, true},
        {"relative paths kept", {"--worker", "../w.py", "--data-dir", "a/../b"}, {},
         "a/../b", "python3", "../w.py", 4242, 4243, false},
        {"empty python accepted", {"--python", ""}, {}, ".data", "", "worker/media_worker.py", 4242, 4243, false},
        {"plus sign and a lone dash", {"--ui-port", "+80", "--python", "-"}, {},
         ".data", "-", "worker/media_worker.py", 80, 4243, false},
        {"equals inside a value", {"--data-dir=a=b"}, {}, "a=b", "python3", "worker/media_worker.py", 4242, 4243, false},
    };
    for (const Case& c : cases) {
        auto outcome = parse(c.argv, c.env);
        // When the outcome is wrong, the parser's error text is printed to explain why.
        ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << c.name << ": " << std::get<ParseExit>(outcome).err;
        const Args& args = std::get<Args>(outcome);
        EXPECT_EQ(args.data_dir, c.data_dir) << c.name;
        EXPECT_EQ(args.python, c.python) << c.name;
        EXPECT_EQ(args.worker, c.worker) << c.name;
        EXPECT_EQ(args.ui_port, c.ui_port) << c.name;
        EXPECT_EQ(args.mcp_port, c.mcp_port) << c.name;
        EXPECT_EQ(args.stdio, c.stdio) << c.name;
    }
}

TEST(CommandLine, UsageErrorsExitTwoWithMessageTipAndUsage) {
    struct Case {
        std::vector<std::string> argv;
        Env env;
        std::string message;
        std::string tip;
    };
    // An empty path, whether from the option, the "=" form or the variable, counts as missing,
    // unlike an empty --python. Ports out of range, non-digits, a leading space and empty text are
    // invalid values. A "-1" after a space reads as a new argument, hence the tip to use "=".
    // Repeats, values given to a flag, unknown or misspelled options (with a suggestion when one
    // is close), bare words, anything after "--" and invalid UTF-8 are all refused.
    const Case cases[] = {
        {{"--data-dir", ""}, {}, "a value is required for '--data-dir <DATA_DIR>' but none was supplied", ""},
        {{"--data-dir="}, {}, "a value is required for '--data-dir <DATA_DIR>' but none was supplied", ""},
        {{}, {{"TAVRINEL_WORKER", ""}}, "a value is required for '--worker <WORKER>' but none was supplied", ""},
        {{"--ui-port", "65536"}, {}, "invalid value '65536' for '--ui-port <UI_PORT>': 65536 is not in 0..=65535", ""},
        {{"--ui-port=-1"}, {}, "invalid value '-1' for '--ui-port <UI_PORT>': -1 is not in 0..=65535", ""},
        {{"--mcp-port", "abc"}, {}, "invalid value 'abc' for '--mcp-port <MCP_PORT>': invalid digit found in string", ""},
        {{"--mcp-port", " 1"}, {}, "invalid value ' 1' for '--mcp-port <MCP_PORT>': invalid digit found in string", ""},
        {{"--ui-port="}, {}, "invalid value '' for '--ui-port <UI_PORT>': cannot parse integer from empty string", ""},
        {{"--ui-port=99999999999999999999"}, {},
         "invalid value '99999999999999999999' for '--ui-port <UI_PORT>': number too large to fit in target type", ""},
        {{"--ui-port", "-1"}, {}, "a value is required for '--ui-port <UI_PORT>' but none was supplied",
         "to pass '-1' as a value, use '--ui-port=-1'"},
        {{"--data-dir"}, {}, "a value is required for '--data-dir <DATA_DIR>' but none was supplied", ""},
        {{"--stdio", "--stdio"}, {}, "the argument '--stdio' cannot be used multiple times", ""},
        {{"--ui-port", "1", "--ui-port=2"}, {}, "the argument '--ui-port <UI_PORT>' cannot be used multiple times", ""},
        {{"--stdio=true"}, {}, "unexpected value 'true' for '--stdio' found; no more were expected", ""},
        {{"--data"}, {}, "unexpected argument '--data' found", "a similar argument exists: '--data-dir'"},
        {{"--verison"}, {}, "unexpected argument '--verison' found", "a similar argument exists: '--version'"},
        {{"--zzz"}, {}, "unexpected argument '--zzz' found", ""},
        {{"-x"}, {}, "unexpected argument '-x' found", ""},
        {{"serve"}, {}, "unexpected argument 'serve' found", ""},
        {{"--", "--stdio"}, {}, "unexpected argument '--stdio' found", ""},
        {{"--python", "\xff"}, {}, "invalid UTF-8 was detected in one or more arguments", ""},
    };
    for (const Case& c : cases) {
        auto outcome = parse(c.argv, c.env);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << c.message;
        const ParseExit& exit = std::get<ParseExit>(outcome);
        EXPECT_EQ(exit.status, 2) << c.message;
        EXPECT_EQ(exit.out, "") << c.message;
        // The expected text is "error: " and the message, then a blank line and an indented tip
        // only when there is one, then the usage tail. For example, --data gives the message
        // followed by "\n  tip: a similar argument exists: '--data-dir'\n" and the usage.
        std::string expected = "error: " + c.message + "\n" + (c.tip.empty() ? "" : "\n  tip: " + c.tip + "\n") + usage_tail();
        EXPECT_EQ(exit.err, expected);
    }
}

TEST(CommandLine, VersionAndHelpGoToStandardOutput) {
    for (const char* flag : {"--version", "-V"}) {
        // The version flag wins even when an unknown argument follows it: the exit status is 0 and
        // the version appears on standard output only.
        auto outcome = parse({flag, "--bogus"});
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
        EXPECT_EQ(std::get<ParseExit>(outcome).status, 0);
        EXPECT_EQ(std::get<ParseExit>(outcome).out, "tavrinel 0.2.1\n");
        EXPECT_EQ(std::get<ParseExit>(outcome).err, "");
    }
    const std::string help =
        "Local multimodal evidence search\n"
        "\n"
        "Usage: tavrinel [OPTIONS]\n"
        "\n"
        "Options:\n"
        "      --data-dir <DATA_DIR>  [env: TAVRINEL_DATA_DIR=/srv/d] [default: .data]\n"
        "      --python <PYTHON>      [env: TAVRINEL_PYTHON=] [default: python3]\n"
        "      --worker <WORKER>      [env: TAVRINEL_WORKER=] [default: worker/media_worker.py]\n"
        "      --ui-port <UI_PORT>    [default: 4242]\n"
        "      --mcp-port <MCP_PORT>  [default: 4243]\n"
        "      --stdio\n"
        "  -h, --help                 Print help\n"
        "  -V, --version              Print version\n";
    for (const char* flag : {"--help", "-h"}) {
        // The help shows the current value of a variable that is set and an empty value for one
        // that is not; the ports have no variable, so they show no env entry.
        auto outcome = parse({"--stdio", flag}, {{"TAVRINEL_DATA_DIR", "/srv/d"}});
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
        EXPECT_EQ(std::get<ParseExit>(outcome).status, 0);
        EXPECT_EQ(std::get<ParseExit>(outcome).out, help);
    }
    // Arguments are taken in order: a fault before --help is reported first.
    auto fault_first = parse({"--bogus", "--help"});
    EXPECT_EQ(std::get<ParseExit>(fault_first).status, 2);
}

TEST(CommandLine, TestWriteTimeoutComesFromItsVariableOnly) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::chrono::milliseconds> timeout;
    };
    using std::chrono::milliseconds;
    // Only values from 1 to 600000 ms are taken. Zero, larger values, empty, signed, suffixed,
    // space-led and overflowing text all give nullopt rather than an error.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"1500", milliseconds(1500)}, {"1", milliseconds(1)},
        {"600000", milliseconds(600000)}, {"600001", std::nullopt}, {"0", std::nullopt},
        {"", std::nullopt}, {"-5", std::nullopt}, {"15s", std::nullopt}, {" 15", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        auto lookup = [&c](const char* name) -> std::optional<std::string> {
            // The lookup answers for kTestWriteTimeoutVariable alone, so only that variable can
            // supply the value.
            if (std::string_view(name) == kTestWriteTimeoutVariable) return c.value;
            return std::nullopt;
        };
        EXPECT_EQ(read_test_write_timeout(lookup), c.timeout) << c.value.value_or("(unset)");
    }
    // Not an option of the command line.
    auto outcome = parse({"--test-write-timeout-ms", "5"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
    EXPECT_EQ(std::get<ParseExit>(outcome).status, 2);
}

}  // namespace
}  // namespace tavrinel
