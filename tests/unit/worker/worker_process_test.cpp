// The child process itself: environment, signal disposition, pipes and reaping.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdlib.h>
#include <sys/wait.h>

#include <sstream>

#include "worker/worker_process.hpp"
#include "worker_test_support.hpp"

namespace asio = boost::asio;
using tavrinel::WorkerProcess;

namespace {

// Everything the child writes to its stdout until it closes it.
std::string read_all(asio::io_context& io, WorkerProcess& process) {
    return worker_test::run(io, [&]() -> asio::awaitable<std::string> {
        std::string out;
        auto [ec, n] = co_await asio::async_read(process.output(), asio::dynamic_buffer(out),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return out;
    }());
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
