// The child process itself: environment, signal disposition, pipes and reaping.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "worker/worker_process.hpp"
#include "worker_test_support.hpp"

namespace asio = boost::asio;
using tavrinel::WorkerProcess;

namespace {

// Everything the child writes to its stdout until it closes it.
std::string read_all(asio::io_context& io, WorkerProcess& process) {
    return worker_test::run(io, [&]() -> asio::awaitable<std::string> {
        std::string out;
        // End of stream ends the read: the error only says so.
        auto [ec, n] = co_await asio::async_read(process.output(), asio::dynamic_buffer(out),
                                                 asio::as_tuple(asio::use_awaitable));
        static_cast<void>(ec);
        co_return out;
    }());
}

// Running or stopped, but neither gone nor a zombie waiting to be reaped.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls waitpid until the child has ended; its wait status, or nullopt after 20 s.
std::optional<int> reap_within_deadline(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace

TEST(WorkerProcess, ChildGetsTheEnvironmentPlusTheWorkerSettings) {
    ::setenv("TOKENIZERS_PARALLELISM", "true", 1);
    ::setenv("TAVRINEL_TEST_INHERITED", "kept", 1);
    asio::io_context io;
    auto process = WorkerProcess::start(io.get_executor(), "env", {},
                                        {{"HF_HUB_OFFLINE", "1"}, {"TOKENIZERS_PARALLELISM", "false"}});
    ASSERT_TRUE(process.ok()) << process.error().message();
    const std::string env = "\n" + read_all(io, **process);
    EXPECT_NE(env.find("\nHF_HUB_OFFLINE=1\n"), std::string::npos);
    EXPECT_NE(env.find("\nTOKENIZERS_PARALLELISM=false\n"), std::string::npos);
    EXPECT_EQ(env.find("TOKENIZERS_PARALLELISM=true"), std::string::npos);
    EXPECT_NE(env.find("\nTAVRINEL_TEST_INHERITED=kept\n"), std::string::npos);
    ::unsetenv("TOKENIZERS_PARALLELISM");
}

TEST(WorkerProcess, ChildHasSigpipeAtItsDefaultAction) {
    worker_test::ignore_sigpipe();
    asio::io_context io;
    auto process = WorkerProcess::start(io.get_executor(), "/bin/cat", {"/proc/self/status"}, {});
    ASSERT_TRUE(process.ok()) << process.error().message();
    std::istringstream status(read_all(io, **process));
    std::string line;
    unsigned long long ignored = ~0ull;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    ASSERT_NE(ignored, ~0ull);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(WorkerProcess, DroppingItKillsAndReapsTheChild) {
    asio::io_context io;
    auto process = WorkerProcess::start(io.get_executor(), "sleep", {"30"}, {});
    ASSERT_TRUE(process.ok()) << process.error().message();
    const pid_t pid = (*process)->pid();
    EXPECT_TRUE(worker_test::process_exists(pid));
    process = tavrinel::Error("dropped");
    EXPECT_FALSE(worker_test::process_exists(pid));  // neither running nor a zombie
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(WorkerProcess, MissingProgramFailsWithTheSystemError) {
    asio::io_context io;
    auto process = WorkerProcess::start(io.get_executor(), "/nonexistent/tool", {}, {});
    ASSERT_FALSE(process.ok());
    EXPECT_EQ(process.error().message(), "No such file or directory (os error 2)");
}

TEST(WorkerProcess, StartFailuresReportTheExecErrorAndLeaveNoChild) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("tvl-exec-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "plain.txt") << "not a program\n";
    fs::permissions(folder / "plain.txt", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(folder / "no-format") << "\x01\x02 neither a script nor a binary\n";
    fs::permissions(folder / "no-format", fs::perms::owner_all);
    struct Case {
        std::string program;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/tool", "No such file or directory (os error 2)"},
        {"tavrinel-no-such-program-on-path", "No such file or directory (os error 2)"},
        {(folder / "plain.txt").string(), "Permission denied (os error 13)"},
        {folder.string(), "Permission denied (os error 13)"},
        {(folder / "no-format").string(), "Exec format error (os error 8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        asio::io_context io;
        auto process = WorkerProcess::start(io.get_executor(), c.program, {}, {});
        ASSERT_FALSE(process.ok());
        EXPECT_EQ(process.error().message(), c.message);
        // The failed child has been reaped already: there is nobody left to wait for.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    fs::remove_all(folder);
}

TEST(WorkerProcess, ChildHoldsOnlyItsStandardStreamsAndWhatWasInheritable) {
    // Whatever this process itself lets children inherit (from the test runner).
    std::set<std::string> allowed = {"0", "1", "2"};
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename();
        const int flags = ::fcntl(std::stoi(name), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) allowed.insert(name);
    }
    asio::io_context io;
    // The worker's other pipe ends and the exec report pipe must not reach it.
    auto process = WorkerProcess::start(
        io.get_executor(), "/bin/sh", {"-c", "cd /proc/self/fd && for fd in *; do echo $fd; done"}, {});
    ASSERT_TRUE(process.ok()) << process.error().message();
    std::istringstream listing(read_all(io, **process));
    std::vector<std::string> unexpected;
    for (std::string fd; std::getline(listing, fd);)
        if (!allowed.count(fd)) unexpected.push_back(fd);
    // At most one: the folder the shell's glob opened to list it.
    EXPECT_LE(unexpected.size(), 1u);
}

TEST(WorkerProcess, DroppingItKillsTheChildsWholeProcessGroup) {
    asio::io_context io;
    // The shell leads the group; its background sleep is a member that never reads.
    auto process = WorkerProcess::start(io.get_executor(), "/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, {});
    ASSERT_TRUE(process.ok()) << process.error().message();
    const pid_t leader = (*process)->pid();
    EXPECT_EQ(::getpgid(leader), leader);
    std::string line;
    worker_test::run(io, [&]() -> asio::awaitable<void> {
        char c = 0;
        while (c != '\n') {
            auto [ec, n] = co_await asio::async_read((*process)->output(), asio::buffer(&c, 1),
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            if (c != '\n') line.push_back(c);
        }
    }());
    const pid_t member = static_cast<pid_t>(std::stol(line));
    EXPECT_EQ(::getpgid(member), leader);
    process = tavrinel::Error("dropped");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running(member) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(member));
}

// A child that ignores its input would outlive an engine killed with SIGKILL if
// it relied on the end of its input to stop.
TEST(WorkerProcess, ChildDiesWithTheProcessThatStartedItEvenOnSigkill) {
    // This test process adopts the orphan, so it sees how the child ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        // The stand-in engine: starts the child, says which it is, and waits to be killed.
        asio::io_context io;
        auto process = WorkerProcess::start(io.get_executor(), "sleep", {"300"}, {});
        const pid_t pid = process.ok() ? (*process)->pid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(running(child));

    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_EQ(::waitpid(engine, nullptr, 0), engine);
    std::optional<int> status = reap_within_deadline(child);
    if (!status) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the child outlived the process that started it";
    }
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}
