// The asynchronous mutex and semaphore: arrival order, cancellation that takes
// nothing with it, and permits conserved under concurrent use.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/async_semaphore.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Suspends the calling coroutine on a steady timer of its own executor, so other handlers run
// meanwhile.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

}  // namespace

TEST(AsyncSemaphore, TryAcquireCountsPermitsAndReleaseGivesThemBack) {
    tavrinel::AsyncSemaphore sem(2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);
    a->release();
    EXPECT_FALSE(*a);
    a->release();  // releasing twice gives back one permit only
    EXPECT_EQ(sem.available(), 1u);
    // Moving the permit out leaves b empty, so resetting b must not give back a permit.
    auto moved = std::move(*b);
    b.reset();  // the moved-from permit holds nothing
    EXPECT_EQ(sem.available(), 1u);
    { auto gone = std::move(moved); }
    EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    asio::io_context io;
    tavrinel::AsyncMutex mutex;
    std::vector<int> order;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    for (int i = 0; i < 6; ++i) {
        asio::co_spawn(io, [&, i]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            order.push_back(i);
            co_await sleep_for(1ms);  // held across a wait: the others must keep queueing
        }, asio::detached);
    }
    // poll runs what is ready without blocking, so it returns once all six are suspended at the
    // lock.
    io.poll();  // every waiter runs until it queues on the held mutex
    ASSERT_EQ(mutex.waiting(), 6u);
    held.reset();
    // Clears any stopped state poll left behind, so run can carry the handoffs through to the end.
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueueWithoutAPermit) {
    asio::io_context io;
    tavrinel::AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    std::vector<int> served;
    std::vector<int> aborted;
    asio::cancellation_signal cancel_middle;
    for (int i = 0; i < 3; ++i) {
        auto task = [&, i]() -> awaitable<void> {
            try {
                auto permit = co_await sem.acquire();
                served.push_back(i);
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
                aborted.push_back(i);
            }
        };
        // Only the middle waiter gets a cancellation slot, so it alone can be cancelled.
        if (i == 1)
            asio::co_spawn(io, task, asio::bind_cancellation_slot(cancel_middle.slot(), asio::detached));
        else
            asio::co_spawn(io, task, asio::detached);
    }
    io.poll();
    ASSERT_EQ(sem.waiting(), 3u);
    // A terminal cancellation must remove waiter 1 from the queue, throwing operation_aborted
    // inside it.
    cancel_middle.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(aborted, std::vector<int>{1});
    EXPECT_EQ(sem.waiting(), 2u);
    held.reset();
    io.run();
    // The cancelled waiter took no permit, so 0 and 2 are served in order and the single permit
    // comes back at the end.
    EXPECT_EQ(served, (std::vector<int>{0, 2}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, TimedOutWaitLeavesPermitsIntact) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    tavrinel::AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    bool timed_out = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        // The first operation to finish wins and the other is cancelled; with the permit held, the
        // 5 ms timer wins and outcome holds index 1.
        auto outcome = co_await (sem.acquire() || sleep_for(5ms));
        timed_out = outcome.index() == 1;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(timed_out);
    // The losing acquire left the queue without taking a permit.
    EXPECT_EQ(sem.waiting(), 0u);
    held.reset();
    EXPECT_EQ(sem.available(), 1u);
}

// Many coroutines on several threads, some of them cancelled while they wait:
// never more holders than permits, and every permit comes back.
TEST(AsyncSemaphore, ConservesPermitsUnderConcurrencyAndCancellation) {
    using namespace asio::experimental::awaitable_operators;
    asio::thread_pool pool(4);
    tavrinel::AsyncSemaphore sem(3);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    // With 300 tasks on four threads and three permits, waiters pile up and hand permits on
    // concurrently.
    constexpr int kTasks = 300;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(pool, [&, i]() -> awaitable<void> {
            auto body = [&]() -> awaitable<void> {
                auto permit = co_await sem.acquire();
                int now = ++holders;
                int seen = most.load();
                // Raises most to now unless another thread has already stored a larger value; a
                // failed exchange reloads seen and tries again.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Counted down however the body ends, before the permit goes back.
                struct Leave {
                    std::atomic<int>& n;
                    ~Leave() { --n; }
                } leave{holders};
                co_await sleep_for(std::chrono::milliseconds(i % 3));
            };
            // Every fourth task races its body against a timer of i % 7 ms, so it may be cancelled
            // while waiting or while holding the permit.
            if (i % 4 == 0)
                co_await (body() || sleep_for(std::chrono::milliseconds(i % 7)));
            else
                co_await body();
            ++finished;
        }, asio::detached);
    }
    // join returns once every coroutine has run to completion.
    pool.join();
    EXPECT_EQ(finished.load(), kTasks);
    // Holders never exceeded the three permits.
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(sem.available(), 3u);
    EXPECT_EQ(sem.waiting(), 0u);
}
