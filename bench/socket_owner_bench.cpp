// Cost of finding who owns the peer's socket of a loopback connection, which
// every request for the index page pays once: a netlink socket opened, one
// exact sock_diag request sent and its reply read, the socket closed.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/socket_owner.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void lookup(benchmark::State& state, const char* loopback) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(loopback), 0));
    tcp::socket client(io);
    tcp::socket server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    const auto ends = tavrinel::connection_endpoints(server);
    if (!ends) {
        state.SkipWithError("no endpoints");
        return;
    }
    for (auto _ : state) {
        auto owner = tavrinel::peer_socket_owner(*ends);
        if (!owner) {
            state.SkipWithError(owner.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(*owner);
    }
}

void BM_PeerSocketOwnerIpv4(benchmark::State& state) { lookup(state, "127.0.0.1"); }
void BM_PeerSocketOwnerIpv6(benchmark::State& state) { lookup(state, "::1"); }

}  // namespace

BENCHMARK(BM_PeerSocketOwnerIpv4)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PeerSocketOwnerIpv6)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
