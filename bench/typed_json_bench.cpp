// The typed reader's document builder (parse_json_document) on documents of
// one size and growing depth: its time per byte must not grow with the depth
// at which the values sit. The library's own parse of the same text, under
// the same nesting limit (parse_json), is the yardstick.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "common/json_parse.hpp"
#include "common/typed_json.hpp"

namespace {

using namespace tavrinel;

// About `bytes` of numbers and short strings at the bottom of `depth` levels
// of alternating arrays and objects.
std::string document(std::size_t depth, std::size_t bytes) {
    std::string text;
    for (std::size_t level = 0; level + 1 < depth; ++level) text += level % 2 ? "{\"k\":" : "[";
    text += '[';
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        text += i % 2 ? "\"s" + std::to_string(i) + "\"" : std::to_string(i * 7);
    }
    text += ']';
    for (std::size_t level = depth - 1; level-- > 0;) text += level % 2 ? "}" : "]";
    return text;
}

constexpr std::size_t kBytes = 4 << 20;

void BM_DocumentBuilder(benchmark::State& state) {
    const std::string text = document(static_cast<std::size_t>(state.range(0)), kBytes);
    for (auto _ : state) {
        auto parsed = parse_json_document(text);
        if (!std::holds_alternative<JsonDocument>(parsed)) state.SkipWithError("the document did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LibraryParse(benchmark::State& state) {
    const std::string text = document(static_cast<std::size_t>(state.range(0)), kBytes);
    for (auto _ : state) {
        auto parsed = parse_json(text);
        if (!parsed.ok()) state.SkipWithError("the document did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Refusing text far beyond the limit costs no more than reading up to the limit.
void BM_RefuseDeepText(benchmark::State& state) {
    const std::size_t depth = static_cast<std::size_t>(state.range(0));
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    for (auto _ : state) {
        auto parsed = parse_json_document(text);
        if (!std::holds_alternative<JsonTextFailure>(parsed)) state.SkipWithError("deep text was accepted");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_DocumentBuilder)
    ->Arg(1)->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_LibraryParse)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_RefuseDeepText)
    ->Arg(40000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
