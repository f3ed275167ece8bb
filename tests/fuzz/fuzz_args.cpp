// The command line. Input: pieces separated by NUL bytes; a piece
// "env:NAME=value" sets one of the three environment variables, the others
// form argv (the first being the program). Whatever the outcome, it must take
// one of its three shapes, and a parse that yields Args must yield the same
// Args again from the canonical "--name=value" spelling of its values.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "main/args.hpp"

namespace tavrinel {
namespace {

using Env = std::map<std::string, std::string>;

std::variant<Args, ParseExit> parse(const std::vector<std::string>& argv, const Env& env) {
    auto lookup = [&env](const char* name) -> std::optional<std::string> {
        auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
    return parse_args(Args::command(lookup), argv);
}

bool same(const Args& a, const Args& b) {
    return a.data_dir == b.data_dir && a.python == b.python && a.worker == b.worker && a.ui_port == b.ui_port &&
           a.mcp_port == b.mcp_port && a.stdio == b.stdio;
}

}  // namespace
}  // namespace tavrinel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrinel;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> argv;
    Env env;
    for (;;) {
        const std::size_t end = input.find('\0');
        const std::string_view piece = input.substr(0, end);
        const std::size_t eq = piece.find('=');
        if (piece.starts_with("env:") && eq != std::string_view::npos) {
            env[std::string(piece.substr(4, eq - 4))] = std::string(piece.substr(eq + 1));
        } else {
            argv.emplace_back(piece);
        }
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }

    const auto outcome = parse(argv, env);
    if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
        if (exit->status == 0) {
            fuzz::check(exit->err.empty() && !exit->out.empty(), "help or version went to standard error");
            const bool help = exit->out.starts_with("Local multimodal evidence search\n\n");
            fuzz::check(help || exit->out == "tavrinel 0.2.1\n", "neither help nor version", exit->out);
        } else {
            fuzz::check(exit->status == 2, "a usage error that does not exit with 2");
            fuzz::check(exit->out.empty() && exit->err.starts_with("error: ") &&
                            exit->err.ends_with("\n\nFor more information, try '--help'.\n"),
                        "a usage error of another shape", exit->err);
        }
        return 0;
    }
    const Args& args = std::get<Args>(outcome);
    std::vector<std::string> canonical = {"tavrinel", "--data-dir=" + args.data_dir.native(), "--python=" + args.python,
                                          "--worker=" + args.worker.native(),
                                          "--ui-port=" + std::to_string(args.ui_port),
                                          "--mcp-port=" + std::to_string(args.mcp_port)};
    if (args.stdio) canonical.push_back("--stdio");
    const auto again = parse(canonical, {});
    fuzz::check(std::holds_alternative<Args>(again) && same(std::get<Args>(again), args),
                "the canonical spelling reads otherwise");
    return 0;
}
