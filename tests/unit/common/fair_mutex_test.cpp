#include "common/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrinel {
namespace {

void wait_for_waiters(const FairMutex& m, std::uint64_t n) {
    while (m.waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Threads that ask while the mutex is held get it in the order they asked,
// and the holder that unlocks and asks again goes behind them.
TEST(FairMutex, GoesToWaitersInTheOrderTheyAsked) {
    FairMutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    m.lock();
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&m, &order, i] {
            std::lock_guard<FairMutex> held(m);
            order.push_back(i);
        });
        wait_for_waiters(m, static_cast<std::uint64_t>(i) + 1);
    }
    m.unlock();
    {
        std::lock_guard<FairMutex> again(m);
        order.push_back(-1);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, -1}));
    EXPECT_EQ(m.waiting(), 0u);
}

// Yielding waiters go after every plain one, also those that ask after them,
// and among themselves in the order they asked.
TEST(FairMutex, YieldingWaitersGoAfterThePlainOnes) {
    FairMutex m;
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::vector<std::thread> threads;
    auto ask = [&](const std::string& name, bool yielding) {
        threads.emplace_back([&m, &order, &order_mutex, name, yielding] {
            yielding ? m.lock_yielding() : m.lock();
            {
                std::lock_guard<std::mutex> noted(order_mutex);
                order.push_back(name);
            }
            m.unlock();
        });
        wait_for_waiters(m, threads.size());
    };
    m.lock_yielding();
    for (const char* name : {"search 1", "plain 1", "search 2", "plain 2"})
        ask(name, std::string(name).rfind("search", 0) == 0);
    m.unlock();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"plain 1", "plain 2", "search 1", "search 2"}));
    EXPECT_EQ(m.waiting(), 0u);
}

}  // namespace
}  // namespace tavrinel
