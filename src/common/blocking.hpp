// Runs blocking file work on the runtime's pool of blocking threads and resumes
// the calling coroutine on its own executor with the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace tavrinel {

inline constexpr const char* kBackgroundTaskFailed = "background task failed";

// Runs the coroutine that `task()` makes on `executor` and waits for its end.
// The caller's cancellation is not passed on to it: work that has been handed
// over runs to its end, and a cancelled caller learns of it at its next wait.
// (In Asio 1.81 a co_spawn child whose caller is cancelled while it runs
// throws "co_await: Operation canceled" once its work is done, and one
// cancelled before it starts throws out of its first step: either outside any
// handler's reach, which on a thread pool's thread ends the process.) Name
// `task` before awaiting this (GCC 12).
template <class Executor, class F>
auto run_to_end_on(Executor executor, F task) -> std::invoke_result_t<F&> {
    auto not_cancellable = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                               boost::asio::use_awaitable);
    return boost::asio::co_spawn(executor, std::move(task), not_cancellable);
}

// GCC 12 destroys a closure or a braced aggregate that is created inside a
// co_await expression twice. Always name the task first:
//     auto task = [path] { return remove_file(path); };
//     auto done = co_await run_blocking(pool, std::move(task));
//
// `work` returns a Result<T>; a task that cannot complete (it throws, or the
// pool is gone) fails with "background task failed". Cancelling the caller
// does not stop the work: it waits for it.
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        // `work` lives in this frame until the task has finished.
        auto task = [&work]() -> boost::asio::awaitable<R> { co_return work(); };
        co_return co_await run_to_end_on(pool.get_executor(), std::move(task));
    } catch (...) {
        co_return R(Error(kBackgroundTaskFailed));
    }
}

}  // namespace tavrinel
