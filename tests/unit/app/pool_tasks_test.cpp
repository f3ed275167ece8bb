// Work handed to a pool of threads (the blocking pool, the store's threads)
// when the caller is cancelled while the work still waits for a thread.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "app/app_state.hpp"
#include "app/store_calls.hpp"
#include "common/blocking.hpp"

namespace tavrinel {
namespace {

namespace asio = boost::asio;

using PoolCall = std::function<asio::awaitable<Result<int>>(asio::thread_pool&, std::function<Result<int>()>)>;

// The caller is cancelled while its work runs on a pool thread, and the
// cancellation reaches the pool (Asio hands it to the task's own executor, so
// another pool thread delivers it) before the work ends. The caller must
// still get the work's result, and nothing may escape onto the pool's thread,
// which would end the process.
TEST(PoolTasks, CancelledCallerWaitsForWorkAlreadyHandedOver) {
    AppState app;
    const std::pair<const char*, PoolCall> helpers[] = {
        {"run_blocking", [](asio::thread_pool& pool, std::function<Result<int>()> work) {
             return run_blocking(pool, std::move(work));
         }},
        {"call_store", [&app](asio::thread_pool& pool, std::function<Result<int>()> work) {
             app.store_threads = &pool;
             return call_store(app, std::move(work));
         }},
    };
    for (const auto& [name, call] : helpers) {
        SCOPED_TRACE(name);
        asio::thread_pool pool(2);
        std::promise<void> started;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::function<Result<int>()> work = [&started, released]() -> Result<int> {
            started.set_value();
            released.wait();
            return 7;
        };
        asio::io_context io;
        asio::cancellation_signal cancel;
        auto token = asio::bind_cancellation_slot(cancel.slot(), asio::use_future);
        std::future<Result<int>> result = asio::co_spawn(io, call(pool, std::move(work)), token);
        io.poll();
        started.get_future().wait();
        // Emitted on the io_context, where the caller waits.
        asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        io.restart();
        io.poll();
        // Whatever the cancellation posted to the pool has run once a task
        // posted after it has: the work holds the other thread.
        std::promise<void> drained;
        asio::post(pool, [&drained] { drained.set_value(); });
        drained.get_future().wait();
        release.set_value();
        io.restart();
        io.run();
        pool.join();
        Result<int> value = result.get();
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(*value, 7);
    }
}

}  // namespace
}  // namespace tavrinel
