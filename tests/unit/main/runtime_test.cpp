// Building the runtime when the system refuses one of its threads: the failure
// names the pool and the thread, and comes once the threads already started
// have ended (they wait for work, so joining them unstopped would never return).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "main/runtime.hpp"

namespace tavrinel {
namespace {

// Starts threads as the system would, refusing the `refuse`-th one (counted
// from 1; 0 refuses none) the way it does under a limit on the account's tasks,
// and counts the threads still running.
struct Starter {
    std::size_t refuse = 0;
    std::size_t calls = 0;
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

    ThreadStarter get() {
        return [this](std::function<void()> body) {
            if (++calls == refuse) throw std::system_error(EAGAIN, std::generic_category());
            ++*running;
            return std::thread([body = std::move(body), running = running] {
                body();
                --*running;
            });
        };
    }
};

constexpr RuntimeThreads kThreads{3, 2, 2};

TEST(Runtime, AThreadThatCannotStartFailsTheBuildAfterTheOthersEnd) {
    const std::string refused = "Resource temporarily unavailable";
    // Threads start in this order: the blocking pool, the store's, the event loop's.
    const std::string expected[] = {
        "cannot start thread 1 of 2 for blocking work: " + refused,
        "cannot start thread 2 of 2 for blocking work: " + refused,
        "cannot start thread 1 of 2 for store operations: " + refused,
        "cannot start thread 2 of 2 for store operations: " + refused,
        "cannot start thread 1 of 3 for the event loop: " + refused,
        "cannot start thread 2 of 3 for the event loop: " + refused,
        "cannot start thread 3 of 3 for the event loop: " + refused,
    };
    for (std::size_t refuse = 1; refuse <= std::size(expected); ++refuse) {
        Starter starter{refuse};
        std::string failure;
        try {
            Runtime runtime(kThreads, {"tavrinel"}, starter.get());
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, expected[refuse - 1]) << "refusing thread " << refuse;
        EXPECT_EQ(*starter.running, 0) << "refusing thread " << refuse;
    }
}

TEST(Runtime, EveryPoolServesUntilTheRuntimeEnds) {
    Starter starter;
    {
        Runtime runtime(kThreads, {"tavrinel"}, starter.get());
        EXPECT_EQ(*starter.running, 7);
        auto ran_on = [](auto& context) {
            std::promise<std::thread::id> ran;
            auto done = ran.get_future();
            boost::asio::post(context, [&ran] { ran.set_value(std::this_thread::get_id()); });
            return done.get();
        };
        EXPECT_NE(ran_on(runtime.io), std::this_thread::get_id());
        EXPECT_NE(ran_on(runtime.blocking), std::this_thread::get_id());
        EXPECT_NE(ran_on(runtime.store_threads), std::this_thread::get_id());
    }
    EXPECT_EQ(*starter.running, 0);
}

}  // namespace
}  // namespace tavrinel
