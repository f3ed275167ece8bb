/*
 * Starts a program through posix_spawnp with default SIGPIPE handling, the requested descriptor
 * redirections and either the given or the inherited environment, then polls waitpid on a 50 ms
 * asio timer until the child ends. environment_with builds such an environment by dropping
 * inherited entries whose names an override shares and appending every override.
 */
#include "integrations/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <string_view>

extern char** environ;

namespace tavrinel {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // Each flag is set only after the matching init succeeds, so the destructor never destroys an
    // object that was not initialized.
    bool attr_ready = false;
    bool actions_ready = false;
    ~SpawnAttributes() {
        if (attr_ready) posix_spawnattr_destroy(&attr);
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    }
};

// The pointers borrow from `texts`, which must outlive the result; the trailing null ends the
// array as the exec functions require.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// An entry without "=" counts wholly as its name, since find then returns npos.
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Result<pid_t> spawn_program(const SpawnSpec& spec) {
    if (spec.argv.empty()) return Error("No program to run");
    SpawnAttributes s;
    if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return Error::os(rc);
    s.attr_ready = true;
    if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return Error::os(rc);
    s.actions_ready = true;

    // The engine ignores SIGPIPE; the child gets the default action back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&s.attr, &defaults);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF);

    for (const auto& [from, to] : spec.redirections) {
        if (int rc = posix_spawn_file_actions_adddup2(&s.actions, from, to); rc != 0) return Error::os(rc);
    }

    std::vector<char*> argv = c_strings(spec.argv);
    std::vector<char*> envp;
    if (spec.environment) envp = c_strings(*spec.environment);
    // envp must stay alive until posix_spawnp returns, which it does as a local of this function.
    char** env = spec.environment ? envp.data() : environ;

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &s.actions, &s.attr, argv.data(), env);
    if (rc != 0) return Error::os(rc);
    return pid;
}

boost::asio::awaitable<Result<int>> async_wait_for_exit(pid_t pid) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 at once while the child still runs, so the loop pauses on the timer
        // and asks again.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) co_return status;
        // EINTR only leads to another round; any other failure, such as a pid that is not this
        // process's child, ends the wait.
        if (done < 0 && errno != EINTR) co_return Error::last_os();
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

bool exited_successfully(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& o : overrides) {
            // Comparing up to "=" makes "PATH=/bin" replace an inherited "PATH=/usr/bin" but leave
            // "PATHX=1" alone.
            if (entry_name(o) == entry_name(text)) replaced = true;
        }
        if (!replaced) out.emplace_back(text);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

}  // namespace tavrinel
