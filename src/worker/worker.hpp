// A worker slot: at most one model worker process, started on first use, kept
// between calls and discarded after any failure. Calls on one slot run one at a
// time, in arrival order; each sends one JSON request line and reads one reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async_mutex.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "worker/worker_process.hpp"

namespace tavrinel {

inline constexpr std::chrono::seconds kWorkerTimeout{600};
// How long a worker that went before its first answer is given to end and to
// finish its standard error, for the log line that names the cause.
inline constexpr std::chrono::seconds kExitReportWait{5};

inline constexpr const char* kWorkerStartFailed =
    "Cannot start local worker. Run scripts/setup.sh and set TAVRINEL_PYTHON.";
inline constexpr const char* kWorkerTimedOut = "Worker timed out; retry with a smaller source";
inline constexpr const char* kWorkerExited = "Local model worker exited unexpectedly";
inline constexpr const char* kWorkerInvalidResponse = "Invalid worker response";
inline constexpr const char* kWorkerFailed = "Worker failed";
inline constexpr const char* kWorkerNotUtf8 = "stream did not contain valid UTF-8";

class Worker {
public:
    // Builds an empty slot; starts nothing. The script path is kept as text, any
    // invalid UTF-8 replaced by U+FFFD. `timeout` covers one whole exchange
    // (write and read); tests shorten it.
    Worker(std::string python, const std::filesystem::path& script,
           std::chrono::steady_clock::duration timeout = kWorkerTimeout);

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Sends `request` and returns the reply's "result" (null when absent), or an
    // error with one of the messages above, the worker's own error text, or the
    // I/O error. Any failure, time-out or abandoned exchange discards the process.
    boost::asio::awaitable<Result<Json>> call(Json request);

    const std::string& python() const { return python_; }
    const std::string& script() const { return script_; }
    // The running process's id, if the slot holds one (for tests and diagnostics).
    std::optional<pid_t> process_id() const;

private:
    // Logs the exit status and the last line of standard error of a process
    // that failed its first exchange by ending.
    boost::asio::awaitable<void> log_exit_before_first_answer(WorkerProcess& process) const;

    std::string python_;
    std::string script_;
    std::chrono::steady_clock::duration timeout_;
    AsyncMutex lock_;
    // Guarded by lock_; empty until the first call and after every failure.
    std::unique_ptr<WorkerProcess> process_;
    // Copy of the running pid, readable without the lock.
    std::atomic<pid_t> pid_{0};
};

// Warns in the log, naming the path, when the Python program or the worker
// script does not exist: every call would fail, and the failures say only that
// the worker could not start or exited.
void warn_if_worker_missing(const std::string& python, const std::filesystem::path& script);

// One exchange on a running process: writes the request as one compact JSON line
// and reads one reply line. Used by Worker::call under its lock.
boost::asio::awaitable<Result<Json>> worker_exchange(WorkerProcess& process, const Json& request);

}  // namespace tavrinel
