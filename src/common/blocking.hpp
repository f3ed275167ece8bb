// Runs blocking file work on the runtime's pool of blocking threads and resumes
// the calling coroutine on its own executor with the result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace tavrinel {

inline constexpr const char* kBackgroundTaskFailed = "background task failed";

// GCC 12 destroys a closure or a braced aggregate that is created inside a
// co_await expression twice. Always name the task first:
//     auto task = [path] { return remove_file(path); };
//     auto done = co_await run_blocking(pool, std::move(task));
//
// `work` returns a Result<T>; a task that cannot complete (it throws, or the
// pool is gone) fails with "background task failed".
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        // `work` lives in this frame until the task has finished.
        auto task = [&work]() -> boost::asio::awaitable<R> { co_return work(); };
        co_return co_await boost::asio::co_spawn(pool.get_executor(), std::move(task), boost::asio::use_awaitable);
    } catch (...) {
        co_return R(Error(kBackgroundTaskFailed));
    }
}

}  // namespace tavrinel
