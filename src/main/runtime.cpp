#include "main/runtime.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/log.hpp"
#include "main/run_service.hpp"

namespace tavrinel {

namespace {

// Store operations run one at a time under the store's lock; the threads
// beyond the first only wait for it, so that an operation doing part of its
// work outside the lock does not hold back the ones queued behind it.
constexpr std::size_t kStoreThreads = 4;

// Keeps a worker thread serving: a task that throws ends only that task.
void serve(boost::asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
#ifdef OPEN_MAX
    // macOS refuses a soft limit above OPEN_MAX even when the hard one is unlimited.
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
    if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
#endif
}

Runtime::Runtime(RuntimeThreads threads, std::vector<std::string> args, const ThreadStarter& starter)
    : io(static_cast<int>(threads.io)),
      io_work(io.get_executor()),
      blocking(threads.blocking, "blocking work", starter),
      store_threads(threads.store, "store operations", starter),
      arguments(std::move(args)) {
    Result<ThreadGroup> started =
        ThreadGroup::start(threads.io, [this] { serve(io); }, [this] { io.stop(); }, "the event loop", starter);
    if (!started.ok()) throw std::runtime_error(started.error().message());
    io_threads = std::move(started).value();
}

Status start_runtime(std::vector<std::string> arguments) {
    // Before any thread or listener: the listeners size their connection
    // bounds from the limit this leaves.
    raise_descriptor_limit();
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    RuntimeThreads threads;
    threads.io = processors;
    // Blocking file work waits on disks, not processors: give it some room.
    threads.blocking = std::max<std::size_t>(4, processors);
    threads.store = kStoreThreads;
    std::promise<Status> finished;
    std::future<Status> result = finished.get_future();
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(threads, std::move(arguments));
        boost::asio::co_spawn(runtime->io, run_service(*runtime),
                              [&finished](std::exception_ptr failure, Status status) {
                                  if (failure) {
                                      try {
                                          std::rethrow_exception(failure);
                                      } catch (const std::exception& e) {
                                          status = Error(e.what());
                                      } catch (...) {
                                          status = Error("background task failed");
                                      }
                                  }
                                  finished.set_value(std::move(status));
                              });
    } catch (const std::exception& e) {
        write_standard_error(std::string("Failed building the Runtime: ") + e.what() + "\n");
        std::_Exit(101);
    }
    // Dropping the runtime then stops and joins every thread.
    return result.get();
}

int exit_status_for(const Status& result) {
    if (result.ok()) return 0;
    write_standard_error(result.error().printout());
    return 1;
}

}  // namespace tavrinel
