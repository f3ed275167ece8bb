// One running worker child process: its pid, the write end of its standard
// input, the read end of its standard output (with the bytes read past the
// last reply line) and the relay of its standard error. Dropping it closes the
// pipes, kills the child and reaps it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "worker/stderr_relay.hpp"

namespace tavrinel {

class WorkerProcess {
public:
    // Starts `program` (looked up along PATH when it has no slash) with exactly
    // `args`, no shell, with the engine's environment plus `extra_env` (each
    // name set or replaced), stdin and stdout piped and stderr passed on to the
    // engine's through a relay that keeps its last line. The
    // child gets SIGPIPE back at its default action, a process group of its own,
    // and SIGKILL as its parent-death signal, so it ends with the engine even
    // when the engine is killed. That signal follows the thread that started the
    // child: start workers from threads that live as long as the process (the
    // runtime's). Fails with the system's error.
    static Result<std::unique_ptr<WorkerProcess>> start(
        const boost::asio::any_io_executor& executor, const std::string& program,
        const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& extra_env);

    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    ~WorkerProcess();

    pid_t pid() const { return pid_; }
    boost::asio::posix::stream_descriptor& input() { return input_; }
    boost::asio::posix::stream_descriptor& output() { return output_; }
    // Bytes taken from the child's stdout that follow the last line handed out:
    // the start of the next reply.
    std::string& pending() { return pending_; }
    StderrRelay& standard_error() { return *stderr_; }

    // Whether the child has written a reply line yet.
    bool answered() const { return answered_; }
    void mark_answered() { answered_ = true; }

    // How the child ended: its exit status, or the signal that ended it.
    struct Ending {
        bool signalled = false;
        int number = 0;
    };
    // Waits at most `bound` for the child to end, leaving it to be reaped when
    // this is dropped; nullopt while it still runs.
    boost::asio::awaitable<std::optional<Ending>> ending(std::chrono::steady_clock::duration bound);

    // The read size of the line reader. Lines themselves have no length limit.
    static constexpr std::size_t kReadChunk = 8192;

private:
    WorkerProcess(pid_t pid, boost::asio::posix::stream_descriptor input,
                  boost::asio::posix::stream_descriptor output, std::shared_ptr<StderrRelay> stderr_relay);

    pid_t pid_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor output_;
    std::string pending_;
    std::shared_ptr<StderrRelay> stderr_;
    bool answered_ = false;
};

// The file an exec of `program` would run, found as the start does (a name
// without a slash along PATH): an executable regular file, or nullopt.
std::optional<std::string> find_program(const std::string& program);

}  // namespace tavrinel
