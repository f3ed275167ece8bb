// Pool sizes from the environment, permits equal to slots, last-in-first-out
// slot reuse, and the extraction calling order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "worker/worker_pool.hpp"
#include "worker_test_support.hpp"

namespace asio = boost::asio;
using tavrinel::Json;
using tavrinel::Result;
using tavrinel::Worker;
using tavrinel::WorkerPool;
using worker_test::fixture;
using worker_test::kPython;
using worker_test::run;

// Only plain decimals from 1 to 8 are accepted, with at most one leading '+' and any number of
// leading zeros ("08" is 8, not octal). Spaces, signs other than a single '+', hex, fractions and
// non-ASCII bytes all give the default; 18446744073709551616 is 2^64 and overflows, and 2^64 - 1
// fits but is above 8.
TEST(WorkerCount, ParsesOnlyPlainDecimalsFromOneToEight) {
    struct Case {
        const char* value;  // nullptr: unset
        std::size_t expected;
    };
    const Case cases[] = {
        {nullptr, 2}, {"", 2}, {"0", 2}, {"9", 2}, {" 3", 2}, {"3 ", 2}, {"3.0", 2}, {"+", 2}, {"-1", 2},
        {"++3", 2}, {"+-3", 2}, {"0x3", 2}, {"\xff", 2}, {"18446744073709551616", 2},
        {"18446744073709551615", 2}, {"3", 3}, {"+3", 3}, {"08", 8}, {"0003", 3}, {"1", 1}, {"8", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(tavrinel::worker_count_from_value(c.value, 2), c.expected);
    }
    ::setenv("TAVRINEL_HEAVY_WORKERS", "12", 1);
    // 12 is out of range, so the default of 1 comes back; "+04" parses as 4; an unset variable
    // gives the default again.
    EXPECT_EQ(tavrinel::worker_count_from_env("TAVRINEL_HEAVY_WORKERS", 1), 1u);
    ::setenv("TAVRINEL_HEAVY_WORKERS", "+04", 1);
    EXPECT_EQ(tavrinel::worker_count_from_env("TAVRINEL_HEAVY_WORKERS", 1), 4u);
    ::unsetenv("TAVRINEL_HEAVY_WORKERS");
    EXPECT_EQ(tavrinel::worker_count_from_env("TAVRINEL_HEAVY_WORKERS", 1), 1u);
}

TEST(WorkerPool, BuildsIdleSlotsAndPermitsWithoutStartingProcesses) {
    asio::io_context io;
    WorkerPool pool(3, kPython, fixture("raw_reply_worker.py"));
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(pool.available_permits(), 3u);
    // idle_count is awaitable, so it is run on io; three idle slots together with three permits
    // show that no slot was taken while the pool was being built.
    EXPECT_EQ(run(io, pool.idle_count()), 3u);
    // The slots are separate objects that share the script path, and none of them has a process
    // until it is first called.
    auto slots = tavrinel::build_worker_slots(2, kPython, "/w/media_worker.py");
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_NE(slots[0], slots[1]);
    for (auto& slot : slots) {
        EXPECT_EQ(slot->script(), "/w/media_worker.py");
        EXPECT_FALSE(slot->process_id());
    }
}

namespace {

// One extraction in the order the ingestion follows; returns the answering pid
// (0 on failure) and which slot served it.
asio::awaitable<std::pair<pid_t, Worker*>> extract(WorkerPool& pool, Json request) {
    // The permit is taken before the slot because take_idle throws on an empty idle list; holding
    // a permit is what guarantees that a slot is idle.
    auto permit = co_await pool.acquire();
    auto worker = co_await pool.take_idle();
    Worker* slot = worker.get();
    Result<Json> result = co_await worker->call(std::move(request));
    // The slot goes back before the permit is released, so a waiter that gets the permit always
    // finds a slot; on failure the pid is reported as 0.
    co_await pool.put_back(std::move(worker));
    permit.release();
    co_return std::pair<pid_t, Worker*>(result.ok() ? result->at("pid").get<pid_t>() : 0, slot);
}

}  // namespace

TEST(WorkerPool, SequentialExtractionsReuseTheLastSlotAndItsProcess) {
    worker_test::ignore_sigpipe();
    asio::io_context io;
    WorkerPool pool(2, kPython, fixture("raw_reply_worker.py"));
    // Idle slots are reused last-in-first-out, so the second extraction gets the slot just
    // returned and finds its process still running.
    auto [pid1, slot1] = run(io, extract(pool, Json{{"method", "extract"}}));
    auto [pid2, slot2] = run(io, extract(pool, Json{{"method", "extract"}}));
    ASSERT_NE(pid1, 0);
    EXPECT_EQ(pid1, pid2);
    EXPECT_EQ(slot1, slot2);

    // A failed call still gives the slot back; the next extraction restarts its process there.
    auto [failed, slot3] = run(io, extract(pool, Json{{"method", "extract"}, {"reply", "{\"ok\": false}\n"}}));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(slot3, slot1);
    EXPECT_EQ(run(io, pool.idle_count()), 2u);
    EXPECT_EQ(pool.available_permits(), 2u);
    auto [pid4, slot4] = run(io, extract(pool, Json{{"method", "extract"}}));
    EXPECT_EQ(slot4, slot1);
    ASSERT_NE(pid4, 0);
    EXPECT_NE(pid4, pid1);

    // The other slot never started a process.
    auto other = run(io, [&]() -> asio::awaitable<std::shared_ptr<Worker>> {
        auto a = co_await pool.take_idle();
        auto b = co_await pool.take_idle();
        co_await pool.put_back(a);
        co_await pool.put_back(b);
        co_return a.get() == slot1 ? b : a;
    }());
    EXPECT_FALSE(other->process_id());
}

TEST(WorkerPool, SecondExtractionOnAPoolOfOneWaitsForTheFirstSlotToComeBack) {
    asio::io_context io;
    WorkerPool pool(1, kPython, fixture("raw_reply_worker.py"));
    std::vector<std::string> events;
    // Each ingestion holds the permit from before "processing" until after "returned"; with one
    // permit the second cannot log "processing" until the first has released it.
    auto ingestion = [&](std::string name, double sleep) -> asio::awaitable<void> {
        auto permit = co_await pool.acquire();
        events.push_back(name + " processing");
        auto worker = co_await pool.take_idle();
        Json request = {{"method", "extract"}, {"sleep", sleep}};
        auto result = co_await worker->call(std::move(request));
        co_await pool.put_back(std::move(worker));
        events.push_back(name + " returned");
        permit.release();
    };
    // Both coroutines are detached and io.run() drives them to the end; "first" sleeps 0.2 s, so
    // without the permit "second" would finish first.
    asio::co_spawn(io, ingestion("first", 0.2), asio::detached);
    asio::co_spawn(io, ingestion("second", 0), asio::detached);
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"first processing", "first returned", "second processing",
                                                 "second returned"}));
}

TEST(WorkerPool, DroppingAPermitWithoutTakingASlotChangesNothing) {
    asio::io_context io;
    WorkerPool pool(2, kPython, fixture("raw_reply_worker.py"));
    run(io, [&]() -> asio::awaitable<void> {
        // The permit is released when the coroutine ends, giving back exactly the one permit it
        // took and leaving the idle slots as they were.
        auto permit = co_await pool.acquire();
        EXPECT_EQ(pool.available_permits(), 1u);
        // Marking the job failed here: the permit goes, no slot was touched.
    }());
    EXPECT_EQ(pool.available_permits(), 2u);
    EXPECT_EQ(run(io, pool.idle_count()), 2u);
}

TEST(WorkerPool, TakingFromAnEmptyIdleListIsAnInternalFault) {
    asio::io_context io;
    WorkerPool pool(1, kPython, fixture("raw_reply_worker.py"));
    // Calls take_idle without a permit on purpose: the single slot is taken, so the second call
    // finds the idle list empty and throws.
    auto only = run(io, pool.take_idle());
    try {
        run(io, pool.take_idle());
        FAIL() << "expected the internal fault";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "permit implies idle worker");
    }
    // Returning the slot restores the count to 1, so the throw did not lose it.
    run(io, pool.put_back(only));
    EXPECT_EQ(run(io, pool.idle_count()), 1u);
}
