// Exchange overhead of a warm worker: one "query" request line out and one reply
// line back through Worker::call, against the trivial echo fixture (so the
// figure is the engine's side plus a few tens of microseconds of Python).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "worker/worker.hpp"

namespace {

std::string echo_fixture() {
    const char* root = std::getenv("TAVRINEL_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/fixtures/echo_worker.py";
}

bool exchange(boost::asio::io_context& io, tavrinel::Worker& worker, const tavrinel::Json& request) {
    bool ok = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto r = co_await worker.call(request);
        ok = r.ok();
    }, boost::asio::detached);
    io.restart();
    io.run();
    return ok;
}

void run(benchmark::State& state, const tavrinel::Json& request) {
    ::signal(SIGPIPE, SIG_IGN);
    boost::asio::io_context io;
    tavrinel::Worker worker("/usr/bin/python3", echo_fixture());
    if (!exchange(io, worker, request)) {  // start the process outside the measurement
        state.SkipWithError("the echo worker did not answer");
        return;
    }
    for (auto _ : state) {
        if (!exchange(io, worker, request)) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
}

void BM_WarmQueryExchange(benchmark::State& state) {
    run(state, tavrinel::Json{{"method", "query"}, {"query", "quarterly revenue growth in the north region"}});
}

// A reply the size of a real query answer: 768 numbers each way.
void BM_WarmExchangeWith768Numbers(benchmark::State& state) {
    tavrinel::Json vector = tavrinel::Json::array();
    for (int i = 0; i < 768; ++i) vector.push_back(0.0360843918243516 * ((i % 2) ? 1 : -1));
    run(state, tavrinel::Json{{"method", "query"}, {"vector", vector}});
}

}  // namespace

BENCHMARK(BM_WarmQueryExchange)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WarmExchangeWith768Numbers)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
