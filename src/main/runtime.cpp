#include "main/runtime.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <future>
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

Runtime::Runtime(std::size_t io_thread_count, std::size_t blocking_thread_count, std::size_t store_thread_count,
                 std::vector<std::string> args)
    : io(static_cast<int>(io_thread_count)),
      blocking(blocking_thread_count),
      store_threads(store_thread_count),
      io_threads(io_thread_count),
      arguments(std::move(args)) {}

Status start_runtime(std::vector<std::string> arguments) {
    // Before any thread or listener: the listeners size their connection
    // bounds from the limit this leaves.
    raise_descriptor_limit();
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    std::unique_ptr<Runtime> runtime;
    std::vector<std::thread> threads;
    std::promise<Status> finished;
    std::future<Status> result = finished.get_future();
    try {
        // Blocking file work waits on disks, not processors: give it some room.
        runtime = std::make_unique<Runtime>(processors, std::max<std::size_t>(4, processors), kStoreThreads,
                                            std::move(arguments));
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
        threads.reserve(processors);
        for (std::size_t i = 0; i < processors; ++i) threads.emplace_back([&io = runtime->io] { serve(io); });
    } catch (const std::exception& e) {
        write_standard_error(std::string("Failed building the Runtime: ") + e.what() + "\n");
        std::_Exit(101);
    }

    Status status = result.get();
    runtime->io.stop();
    for (std::thread& thread : threads) thread.join();
    runtime->blocking.stop();
    runtime->blocking.join();
    runtime->store_threads.stop();
    runtime->store_threads.join();
    return status;
}

int exit_status_for(const Status& result) {
    if (result.ok()) return 0;
    write_standard_error(result.error().printout());
    return 1;
}

}  // namespace tavrinel
