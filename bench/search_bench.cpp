// Hybrid search and ingestion commit over synthetic evidence: random unit
// vectors and words from a fixed vocabulary, at 10k and 100k items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "store/connection.hpp"
#include "store/store.hpp"
#include "store/vector_scoring.hpp"

namespace {

using namespace tavrinel;
using Clock = std::chrono::steady_clock;

std::vector<std::string> vocabulary() {
    const char* onsets[] = {"b", "k", "d", "f", "g", "l", "m", "n", "p", "r", "s", "t", "v", "z"};
    const char* vowels[] = {"a", "e", "i", "o", "u"};
    const char* codas[] = {"n", "r", "s", "l"};
    std::vector<std::string> words;
    for (auto o : onsets)
        for (auto v : vowels)
            for (auto c : codas) words.push_back(std::string(o) + v + c + "o");
    return words;  // 280 words
}

std::vector<float> random_unit(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(EMBEDDING_DIM);
    double sum = 0;
    for (auto& x : v) {
        x = normal(rng);
        sum += double(x) * x;
    }
    float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (auto& x : v) x *= scale;
    return v;
}

std::vector<Extracted> synthetic_items(std::mt19937& rng, std::size_t n) {
    static const std::vector<std::string> words = vocabulary();
    std::vector<Extracted> items(n);
    for (auto& item : items) {
        item.kind = "text";
        for (int w = 0; w < 12; ++w) {
            if (w) item.text += ' ';
            item.text += words[rng() % words.size()];
        }
        item.page = static_cast<std::int64_t>(rng() % 300);
        item.vector = random_unit(rng);
    }
    return items;
}

class Collection {
public:
    explicit Collection(std::size_t items) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tvl-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        store_ = *Store::open(dir_ / "tavrinel.sqlite");
        std::mt19937 rng(static_cast<unsigned>(items));
        for (std::size_t done = 0; done < items; done += 10000) {
            std::string source = new_id(), job = new_id();
            (void)store_->enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
            auto ok = store_->commit_ingestion(source, job, synthetic_items(rng, std::min<std::size_t>(10000, items - done)),
                                               Json::object());
            if (!ok.ok()) {
                std::fprintf(stderr, "fill failed: %s\n", ok.error().message().c_str());
                std::abort();
            }
        }
        // Searches read the main file through the mapping; pages still in the WAL
        // are read by copying. A running engine restarts the WAL on its next write,
        // so measure from a checkpointed file rather than straight after the fill.
        auto side = Connection::open((dir_ / "tavrinel.sqlite").string());
        if (side.ok()) (void)side->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
        query_ = random_unit(rng);
    }
    ~Collection() {
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Store& store() { return *store_; }
    const std::vector<float>& query() const { return query_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::shared_ptr<Store> store_;
    std::vector<float> query_;
};

Collection& collection(std::size_t items) {
    static std::map<std::size_t, std::unique_ptr<Collection>> built;
    auto& slot = built[items];
    if (!slot) slot = std::make_unique<Collection>(items);
    return *slot;
}

const char* kQuery = "baro keso tilo";

void BM_HybridSearch(benchmark::State& state) {
    Collection& c = collection(static_cast<std::size_t>(state.range(0)));
    std::optional<std::vector<float>> vector = c.query();
    for (auto _ : state) {
        auto hits = c.store().hybrid_search(kQuery, vector, std::nullopt, std::nullopt, 12);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_HybridSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_KeywordSearch(benchmark::State& state) {
    Collection& c = collection(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto hits = c.store().hybrid_search(kQuery, std::nullopt, std::nullopt, std::nullopt, 12);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_KeywordSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_Commit10k(benchmark::State& state) {
    Collection& c = collection(10000);
    std::mt19937 rng(3);
    const std::vector<Extracted> items = synthetic_items(rng, 10000);
    for (auto _ : state) {
        state.PauseTiming();
        std::string source = new_id(), job = new_id();
        (void)c.store().enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
        std::vector<Extracted> copy = items;
        state.ResumeTiming();
        auto ok = c.store().commit_ingestion(source, job, std::move(copy), Json::object());
        benchmark::DoNotOptimize(ok);
        state.PauseTiming();
        (void)c.store().delete_source(source);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Commit10k)->Unit(benchmark::kMillisecond)->Iterations(3);

struct ScoringData {
    std::vector<float> query, vectors;
    std::size_t count;
};

const ScoringData& scoring_data() {
    static const ScoringData data = [] {
        std::mt19937 rng(11);
        ScoringData d;
        d.count = 100000;
        d.query = random_unit(rng);
        d.vectors.resize(d.count * EMBEDDING_DIM);
        std::normal_distribution<float> normal(0.0f, 0.036f);
        for (auto& x : d.vectors) x = normal(rng);
        return d;
    }();
    return data;
}

void BM_VectorScoring(benchmark::State& state, std::string_view kernel) {
    const ScoringData& d = scoring_data();
    std::vector<float> out(d.count);
    for (auto _ : state) {
        score_vectors_using(kernel, d.query.data(), d.vectors.data(), d.count, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.count * EMBEDDING_BLOB_BYTES));
}
BENCHMARK_CAPTURE(BM_VectorScoring, dispatched, vector_scoring_kernel())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VectorScoring, scalar, "scalar")->Unit(benchmark::kMillisecond);

// ---- the summary against the targets ----

template <class F>
double median_ms(int runs, F f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void print_summary() {
    Collection& big = collection(100000);
    std::optional<std::vector<float>> vector = big.query();
    double hybrid = median_ms(7, [&] { (void)big.store().hybrid_search(kQuery, vector, std::nullopt, std::nullopt, 12); });
    double keyword = median_ms(7, [&] { (void)big.store().hybrid_search(kQuery, std::nullopt, std::nullopt, std::nullopt, 12); });

    const ScoringData& d = scoring_data();
    std::vector<float> out(d.count);
    double simd = median_ms(7, [&] { score_vectors(d.query.data(), d.vectors.data(), d.count, out.data()); });
    double scalar = median_ms(7, [&] { score_vectors_scalar(d.query.data(), d.vectors.data(), d.count, out.data()); });
    double gbps = double(d.count * EMBEDDING_BLOB_BYTES) / (simd / 1000.0) / 1e9;

    Collection& small = collection(10000);
    std::mt19937 rng(5);
    const std::vector<Extracted> items = synthetic_items(rng, 10000);
    double commit = median_ms(3, [&] {
        std::string source = new_id(), job = new_id();
        (void)small.store().enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
        (void)small.store().commit_ingestion(source, job, items, Json::object());
    });

    auto verdict = [](bool ok) { return ok ? "meets target" : "MISSES target"; };
    std::printf("\nsearch_bench summary (kernel %s)\n", std::string(vector_scoring_kernel()).c_str());
    std::printf("  hybrid search, 100k items, median    %8.1f ms   (target <= 250 ms: %s)\n", hybrid, verdict(hybrid <= 250));
    std::printf("  keyword-only search, 100k, median    %8.1f ms\n", keyword);
    std::printf("  vector scoring alone                 %8.2f GB/s (target >= 4 GB/s: %s)\n", gbps, verdict(gbps >= 4));
    std::printf("  SIMD scoring vs plain scalar loop    %8.2fx     (%.1f ms vs %.1f ms for 100k vectors)\n",
                scalar / simd, simd, scalar);
    std::printf("  commit of 10,000 items, median       %8.1f ms   (target <= 2000 ms: %s)\n\n", commit, verdict(commit <= 2000));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
