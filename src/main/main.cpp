// The engine's process entry.
#include <csignal>
#include <string>
#include <vector>

#include "main/runtime.hpp"

int main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);
    return tavrinel::exit_status_for(tavrinel::start_runtime(std::move(arguments)));
}
