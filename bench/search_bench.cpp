// Hybrid and keyword-only search over synthetic evidence at 10k and 100k items
// (and 1M with SEARCH_BENCH_1M=1, which takes minutes to fill): the store's
// in-memory copy against the SQL search it stands in for and against
// sqlite-vec's brute-force KNN (k=50) over the same vectors, all measured in
// one run with the searches interleaved; the time to build the copy, its size
// and the process's anonymous memory after 100 searches; the ingestion commit
// and the scoring kernels.
//
// `search_bench --catch-up` prints only the catch-up figures.
// `search_bench --on DIR` works on a collection filled before (see below): a
// burst of searches as at start-up, searches filtered by a rare and a common
// kind against unfiltered ones, source listings while 8 clients search, and
// how long a commit and deletions hold the store's lock, idle and while
// clients search. It deletes six of the collection's sources.
// `search_bench --fill DIR N` only writes a collection of N items into
// DIR/tavrinel.sqlite (for bench/search_http.sh) and exits; with
// SEARCH_BENCH_HOLD_SECONDS set it keeps the store open that long after the
// last commit and prints the log's size then (for bench/wal_size.sh).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/random_unit.hpp"
#include "common/uuid.hpp"
#include "store/connection.hpp"
#include "store/copy/scoring_pool.hpp"
#include "store/copy/search_copy.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"
#include "store/vector_scoring.hpp"

namespace {

using namespace tavrinel;
using Clock = std::chrono::steady_clock;

// Builds every onset, vowel and coda combination with a final "o", so each word has four letters
// and no two are alike: "b" + "a" + "n" + "o" gives "bano". The query words "baro", "keso" and
// "tilo" come from this list, so searches always find matching items.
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

std::vector<Extracted> synthetic_items(std::mt19937& rng, std::size_t n) {
    // Static, so the list is built once and shared by every call, including calls made from
    // benchmark threads after the first.
    static const std::vector<std::string> words = vocabulary();
    std::vector<Extracted> items(n);
    // Index i counts from zero within this batch, so the kind pattern restarts with each call: a
    // batch of 10,000 has 100 image items (99, 199, …), and a batch of 5 has none.
    for (std::size_t i = 0; i < n; ++i) {
        Extracted& item = items[i];
        // One item in a hundred of another kind, for searches filtered by kind.
        item.kind = i % 100 == 99 ? "image" : "text";
        // Twelve words drawn uniformly with repetition from the list, joined by single spaces with
        // no leading or trailing blank.
        for (int w = 0; w < 12; ++w) {
            if (w) item.text += ' ';
            item.text += words[rng() % words.size()];
        }
        // Page numbers fall in 0..299, independent of the item's position.
        item.page = static_cast<std::int64_t>(rng() % 300);
        item.vector = random_unit(rng);
    }
    return items;
}

// Writes `items` in sources of `per_source` each, with the last source taking the remainder:
// 25,000 items in sources of 10,000 become sources of 10,000, 10,000 and 5,000.
void fill(Store& store, std::size_t items, std::mt19937& rng, std::size_t per_source = 10000) {
    for (std::size_t done = 0; done < items; done += per_source) {
        // Fresh ids for every source and job, so repeated fills never collide. The enqueue result
        // is ignored; a failure surfaces at the commit instead.
        std::string source = new_id(), job = new_id();
        (void)store.enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
        // The draws from `rng` continue from one source to the next, so a given seed and size
        // always yield the same texts and vectors.
        auto ok = store.commit_ingestion(source, job, synthetic_items(rng, std::min<std::size_t>(per_source, items - done)),
                                         Json::object());
        // A failed fill aborts the whole benchmark, because every figure measured after it would
        // describe a wrong collection.
        if (!ok.ok()) {
            std::fprintf(stderr, "fill failed: %s\n", ok.error().message().c_str());
            std::abort();
        }
    }
}

// Searches read the main file through the mapping; pages still in the WAL are
// read by copying. A running engine restarts the WAL on its next write, so
// measure from a checkpointed file rather than straight after the fill.
void checkpoint(const std::filesystem::path& db) {
    // A separate connection, so the checkpoint does not depend on the store's own connections.
    // TRUNCATE also empties the log file.
    auto side = Connection::open(db.string());
    if (side.ok()) (void)side->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

// A filled store in a fresh temporary directory, removed again when the object is destroyed. It
// holds the query vector and a source id for filtered searches.
class Collection {
public:
    explicit Collection(std::size_t items, std::size_t per_source = 10000) : items_(items) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tvl-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        store_ = *Store::open(dir_ / "tavrinel.sqlite");
        // Seeded by the item count, so the same size gives the same texts and vectors in every
        // run. The query vector is drawn after the fill from the same generator, so it is fixed
        // per size as well.
        std::mt19937 rng(static_cast<unsigned>(items));
        fill(*store_, items, rng, per_source);
        checkpoint(dir_ / "tavrinel.sqlite");
        query_ = random_unit(rng);
        // A source from the middle of the collection, for filtered searches.
        auto sources = store_->source_list();
        // Takes the entry at half the list's length in whatever order `source_list` returns. With
        // 100,000 items in sources of 10,000 there are ten sources, and entry 5 is used.
        if (sources.ok() && !sources->empty()) middle_source_ = (*sources)[sources->size() / 2]["id"].get<std::string>();
    }
    // The store is released before the directory is removed, so its database files are closed when
    // they are deleted.
    ~Collection() {
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::size_t items() const { return items_; }
    Store& store() { return *store_; }
    const std::vector<float>& query() const { return query_; }
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& middle_source() const { return middle_source_; }

private:
    std::size_t items_;
    std::filesystem::path dir_;
    std::shared_ptr<Store> store_;
    std::vector<float> query_;
    std::string middle_source_;
};

// Collections are built lazily and kept for the life of the process, one per size. The commit
// benchmark and the summary therefore share the same 10,000-item collection, and each change made
// to it is seen by whatever runs later.
Collection& collection(std::size_t items) {
    static std::map<std::size_t, std::unique_ptr<Collection>> built;
    auto& slot = built[items];
    if (!slot) slot = std::make_unique<Collection>(items);
    return *slot;
}

// Three words from the synthetic vocabulary. It is used for every hybrid and keyword search in
// both the summary and the `--on` figures.
const char* kQuery = "baro keso tilo";

// ---- Google Benchmark: the commit and the scoring kernels ----

void BM_Commit10k(benchmark::State& state) {
    // The items are generated once, outside the loop. Each iteration times only
    // `commit_ingestion`; the enqueue, the copy of the items and the deletion that restores the
    // collection are all run with timing paused.
    Collection& c = collection(10000);
    std::mt19937 rng(3);
    const std::vector<Extracted> items = synthetic_items(rng, 10000);
    for (auto _ : state) {
        state.PauseTiming();
        std::string source = new_id(), job = new_id();
        (void)c.store().enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
        // `commit_ingestion` takes its items by move, so every iteration needs its own copy of the
        // prepared batch.
        std::vector<Extracted> copy = items;
        state.ResumeTiming();
        auto ok = c.store().commit_ingestion(source, job, std::move(copy), Json::object());
        benchmark::DoNotOptimize(ok);
        state.PauseTiming();
        (void)c.store().delete_source(source);
        state.ResumeTiming();
    }
}
// Three iterations only, since each one commits and deletes 10,000 items.
BENCHMARK(BM_Commit10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// `count` vectors of EMBEDDING_DIM floats each, stored one after another in `vectors`.
struct ScoringData {
    std::vector<float> query, vectors;
    std::size_t count;
};

const ScoringData& scoring_data() {
    // Built once, on first use, by the first caller, whether that is the kernel benchmarks or the
    // summary. The seed is fixed, so every run scores the same data.
    static const ScoringData data = [] {
        std::mt19937 rng(11);
        ScoringData d;
        d.count = 100000;
        d.query = random_unit(rng);
        d.vectors.resize(d.count * EMBEDDING_DIM);
        // Only the query is normalised; the stored vectors are plain normal draws and are not
        // scaled to unit length.
        std::normal_distribution<float> normal(0.0f, 0.036f);
        for (auto& x : d.vectors) x = normal(rng);
        return d;
    }();
    return data;
}

// Runs the kernel named by `kernel` over all vectors in a single call on the calling thread.
// Throughput is reported as the bytes of stored vectors read per iteration.
void BM_VectorScoring(benchmark::State& state, std::string_view kernel) {
    const ScoringData& d = scoring_data();
    std::vector<float> out(d.count);
    for (auto _ : state) {
        score_vectors_using(kernel, d.query.data(), d.vectors.data(), d.count, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.count * EMBEDDING_BLOB_BYTES));
}
// Registers the kernel that `vector_scoring_kernel()` selects next to the scalar one, so the two
// can be compared directly in the report.
BENCHMARK_CAPTURE(BM_VectorScoring, dispatched, vector_scoring_kernel())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VectorScoring, scalar, "scalar")->Unit(benchmark::kMillisecond);

// ---- the summary against the targets ----

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
double time_ms(F f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of the whole process (every thread), in ms.
double cpu_ms() {
    // Sums user and system time over all threads, so work done by scoring threads is counted as
    // well as the caller's.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A /proc/self/status figure in KiB ("RssAnon", "VmHWM", ...).
long status_kib(const char* key) {
    // Matches only the exact key followed by a colon, so "VmHWM" does not match a longer key that
    // starts with it. `atol` skips the blanks after the colon and stops at the "kB" unit. Returns
    // -1 when the key is absent.
    std::ifstream in("/proc/self/status");
    std::string line;
    std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

// The first three fields of /proc/loadavg, printed next to each block of figures so results can be
// read against how busy the machine was.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Compares order, ids and scores exactly. Going through the bit patterns, 0.0 and -0.0 count as
// different, and the cosine must be present or absent in both hits alike.
bool same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id || std::bit_cast<std::uint64_t>(a[i].score) != std::bit_cast<std::uint64_t>(b[i].score) ||
            a[i].cosine.has_value() != b[i].cosine.has_value() ||
            (a[i].cosine && std::bit_cast<std::uint64_t>(*a[i].cosine) != std::bit_cast<std::uint64_t>(*b[i].cosine)))
            return false;
    }
    return true;
}

// sqlite-vec's vec0 table over the collection's vectors, in a file of its own.
class VecKnn {
public:
    // Returns null when no extension path is given, when the extension cannot be loaded or when no
    // connection opens; the summary then reports sqlite-vec as not run. The vec0 table sits in its
    // own file next to the store, which is attached as `src` so vectors and rowids are copied
    // straight from `evidence`.
    static std::unique_ptr<VecKnn> open(const char* extension, Collection& c) {
        if (extension == nullptr || *extension == '\0') return nullptr;
        auto conn = Connection::open((c.dir() / "vec.sqlite").string());
        if (!conn.ok()) return nullptr;
        sqlite3_enable_load_extension(conn->handle(), 1);
        char* message = nullptr;
        if (sqlite3_load_extension(conn->handle(), extension, nullptr, &message) != SQLITE_OK) {
            std::printf("  sqlite-vec: cannot load %s: %s\n", extension, message ? message : "?");
            sqlite3_free(message);
            return nullptr;
        }
        std::string attach = "ATTACH '" + (c.dir() / "tavrinel.sqlite").string() + "' AS src";
        double fill_ms = time_ms([&] {
            auto done = conn->execute_batch(
                attach + ";CREATE VIRTUAL TABLE IF NOT EXISTS vec_items USING vec0(embedding float[768]);"
                         "BEGIN; INSERT INTO vec_items(rowid,embedding) SELECT rowid,vector FROM src.evidence; COMMIT;");
            // A failed fill is only printed and the object is still returned; the caller's check
            // on the row count decides whether it is used.
            if (!done.ok()) std::printf("  sqlite-vec: fill failed: %s\n", done.error().message().c_str());
        });
        auto knn = std::unique_ptr<VecKnn>(new VecKnn(std::move(*conn)));
        std::printf("  sqlite-vec: vec0 table of %zu vectors filled in %.0f ms\n", c.items(), fill_ms);
        return knn;
    }

    // The 50 nearest rowids of the query, by sqlite-vec's brute-force scan.
    std::size_t knn(const std::vector<float>& query) {
        // The statement is prepared on every call, so each timed KNN includes its preparation. The
        // query floats are bound as raw bytes, EMBEDDING_BLOB_BYTES long. The result is the number
        // of rows read, or 0 if preparation fails.
        auto stmt = conn_.prepare("SELECT rowid,distance FROM vec_items WHERE embedding MATCH ? AND k=50");
        if (!stmt.ok()) return 0;
        std::span<const std::uint8_t> blob(reinterpret_cast<const std::uint8_t*>(query.data()), EMBEDDING_BLOB_BYTES);
        (void)stmt->bind_blob(1, blob);
        std::size_t rows = 0;
        while (true) {
            auto more = stmt->step();
            if (!more.ok() || !*more) break;
            ++rows;
        }
        return rows;
    }

private:
    explicit VecKnn(Connection conn) : conn_(std::move(conn)) {}
    Connection conn_;
};

// All times are in milliseconds and memory in MiB. `vec` stays -1 when sqlite-vec was not run, and
// the figures printout tests it for that.
struct Figures {
    std::size_t items = 0;
    double build_ms = 0, copy_mib = 0, per_vector_bytes = 0;
    double hybrid = 0, keyword = 0, vector_only = 0, ref_hybrid = 0, ref_keyword = 0, vec = -1;
    double hybrid_cpu = 0;
    double filtered_hybrid = 0, filtered_keyword = 0, ref_filtered_hybrid = 0, ref_filtered_keyword = 0;
    double kind_hybrid = 0, kind_keyword = 0, ref_kind_hybrid = 0, ref_kind_keyword = 0;
    double common_hybrid = 0, common_keyword = 0;
    double anon_before = 0, anon_built = 0, anon_after = 0;
    bool same = true;
};

// Runs every search shape `rounds` times, but the SQL reference searches only in the first
// `reference_rounds` rounds, because they are much slower on large collections. Each search asks
// for 12 hits.
Figures measure(std::size_t items, int rounds, int reference_rounds) {
    Figures f;
    f.items = items;
    Collection& c = collection(items);
    Store& store = c.store();
    const std::optional<std::vector<float>> vector = c.query();
    auto hybrid = [&] { return store.hybrid_search(kQuery, vector, std::nullopt, std::nullopt, 12); };
    auto keyword = [&] { return store.hybrid_search(kQuery, std::nullopt, std::nullopt, std::nullopt, 12); };
    auto vector_only = [&] { return store.hybrid_search("", vector, std::nullopt, std::nullopt, 12); };
    auto ref_hybrid = [&] { return store.hybrid_search_reference(kQuery, vector, std::nullopt, std::nullopt, 12); };
    auto ref_keyword = [&] { return store.hybrid_search_reference(kQuery, std::nullopt, std::nullopt, std::nullopt, 12); };
    // Within one source of 10,000 items.
    const std::optional<std::string> source = c.middle_source();
    auto filtered_hybrid = [&] { return store.hybrid_search(kQuery, vector, source, std::nullopt, 12); };
    auto filtered_keyword = [&] { return store.hybrid_search(kQuery, std::nullopt, source, std::nullopt, 12); };
    auto ref_filtered_hybrid = [&] { return store.hybrid_search_reference(kQuery, vector, source, std::nullopt, 12); };
    auto ref_filtered_keyword = [&] {
        return store.hybrid_search_reference(kQuery, std::nullopt, source, std::nullopt, 12);
    };

    // Filtered by a kind that 1% of the items have.
    const std::optional<std::string> rare = std::string("image");
    auto kind_hybrid = [&] { return store.hybrid_search(kQuery, vector, std::nullopt, rare, 12); };
    auto kind_keyword = [&] { return store.hybrid_search(kQuery, std::nullopt, std::nullopt, rare, 12); };
    auto ref_kind_hybrid = [&] { return store.hybrid_search_reference(kQuery, vector, std::nullopt, rare, 12); };
    auto ref_kind_keyword = [&] { return store.hybrid_search_reference(kQuery, std::nullopt, std::nullopt, rare, 12); };
    // And by the kind of the other 99%.
    const std::optional<std::string> common = std::string("text");
    auto common_hybrid = [&] { return store.hybrid_search(kQuery, vector, std::nullopt, common, 12); };
    auto common_keyword = [&] { return store.hybrid_search(kQuery, std::nullopt, std::nullopt, common, 12); };

    // Anonymous memory is read before the build, after it and after 100 searches, to separate the
    // copy's own size from what searching adds.
    f.anon_before = status_kib("RssAnon") / 1024.0;
    std::vector<double> builds;
    // Three builds are timed and the median kept; at 1M items only one, since a single build takes
    // long.
    for (int i = 0; i < (items >= 1000000 ? 1 : 3); ++i) {
        builds.push_back(time_ms([&] {
            auto built = store.build_search_copy();
            if (!built.ok()) std::printf("  build failed: %s\n", built.error().message().c_str());
        }));
    }
    f.build_ms = median(builds);
    SearchCopyStats stats = store.search_copy_stats();
    f.copy_mib = double(stats.bytes) / (1024.0 * 1024.0);
    f.per_vector_bytes = stats.vectors ? double(stats.bytes) / double(stats.vectors) : 0;
    f.anon_built = status_kib("RssAnon") / 1024.0;
    // Odd i runs a hybrid search and even i a keyword search, so 100 calls mean 50 of each.
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(i % 2 ? hybrid() : keyword());
    f.anon_after = status_kib("RssAnon") / 1024.0;

    // The same hits, bit for bit, whichever path answers.
    for (const std::optional<std::string>& kind : {std::optional<std::string>(), std::optional<std::string>("text"), rare}) {
        for (const std::optional<std::string>& within : {std::optional<std::string>(), source}) {
            auto a = store.hybrid_search(kQuery, vector, within, kind, 20);
            auto b = store.hybrid_search_reference(kQuery, vector, within, kind, 20);
            auto k1 = store.hybrid_search("keso", std::nullopt, within, kind, 20);
            auto k2 = store.hybrid_search_reference("keso", std::nullopt, within, kind, 20);
            f.same = f.same && a.ok() && b.ok() && same_hits(*a, *b) && k1.ok() && k2.ok() && same_hits(*k1, *k2);
        }
    }

    std::unique_ptr<VecKnn> vec = VecKnn::open(std::getenv("SQLITE_VEC_PATH"), c);
    // Anything other than 50 rows means the vec0 table is not usable, so sqlite-vec is left out
    // rather than timed.
    if (vec && vec->knn(c.query()) != 50) vec.reset();

    std::vector<double> th, tk, to, trh, trk, tv, cpu, tfh, tfk, trfh, trfk, tkh, tkk, trkh, trkk, tch, tck;
    for (int r = 0; r < rounds; ++r) {
        // Whatever runs first in a round finds the caches filled by the SQL
        // search before it: the copy's three searches take turns at that.
        for (int turn = 0; turn < 3; ++turn) {
            // Rotates which of the three runs first: round 0 goes hybrid, keyword, vector; round 1
            // keyword, vector, hybrid; round 2 vector, hybrid, keyword.
            switch ((r + turn) % 3) {
                case 0: {
                    // CPU time is taken only around the hybrid search and covers the whole
                    // process, so it includes the scoring threads as well as the caller.
                    double c0 = cpu_ms();
                    th.push_back(time_ms([&] { benchmark::DoNotOptimize(hybrid()); }));
                    cpu.push_back(cpu_ms() - c0);
                    break;
                }
                case 1: tk.push_back(time_ms([&] { benchmark::DoNotOptimize(keyword()); })); break;
                default: to.push_back(time_ms([&] { benchmark::DoNotOptimize(vector_only()); })); break;
            }
        }
        tfh.push_back(time_ms([&] { benchmark::DoNotOptimize(filtered_hybrid()); }));
        tfk.push_back(time_ms([&] { benchmark::DoNotOptimize(filtered_keyword()); }));
        tkh.push_back(time_ms([&] { benchmark::DoNotOptimize(kind_hybrid()); }));
        tkk.push_back(time_ms([&] { benchmark::DoNotOptimize(kind_keyword()); }));
        tch.push_back(time_ms([&] { benchmark::DoNotOptimize(common_hybrid()); }));
        tck.push_back(time_ms([&] { benchmark::DoNotOptimize(common_keyword()); }));
        if (vec) tv.push_back(time_ms([&] { benchmark::DoNotOptimize(vec->knn(c.query())); }));
        // Reference samples exist only for the first `reference_rounds` rounds, so their medians
        // rest on fewer runs than the copy's.
        if (r < reference_rounds) {
            trh.push_back(time_ms([&] { benchmark::DoNotOptimize(ref_hybrid()); }));
            trk.push_back(time_ms([&] { benchmark::DoNotOptimize(ref_keyword()); }));
            trfh.push_back(time_ms([&] { benchmark::DoNotOptimize(ref_filtered_hybrid()); }));
            trfk.push_back(time_ms([&] { benchmark::DoNotOptimize(ref_filtered_keyword()); }));
            trkh.push_back(time_ms([&] { benchmark::DoNotOptimize(ref_kind_hybrid()); }));
            trkk.push_back(time_ms([&] { benchmark::DoNotOptimize(ref_kind_keyword()); }));
        }
    }
    f.hybrid = median(th);
    f.keyword = median(tk);
    f.vector_only = median(to);
    f.hybrid_cpu = median(cpu);
    f.ref_hybrid = median(trh);
    f.ref_keyword = median(trk);
    if (vec) f.vec = median(tv);
    f.filtered_hybrid = median(tfh);
    f.filtered_keyword = median(tfk);
    f.ref_filtered_hybrid = median(trfh);
    f.ref_filtered_keyword = median(trfk);
    f.kind_hybrid = median(tkh);
    f.kind_keyword = median(tkk);
    f.ref_kind_hybrid = median(trkh);
    f.ref_kind_keyword = median(trkk);
    f.common_hybrid = median(tch);
    f.common_keyword = median(tck);
    return f;
}

// A `keyword_target` of zero means there is no keyword target and none is printed. The filtered
// and kind targets allow 10% over the unfiltered time: with an unfiltered hybrid search of 30 ms,
// a filtered one may take up to 33 ms, and a source-filtered one is also capped at 100 ms.
void print_figures(const Figures& f, double hybrid_target, double keyword_target) {
    auto verdict = [](bool ok) { return ok ? "meets target" : "MISSES target"; };
    std::printf("\n  %zu items (load %s), copy of %zu scoring threads + the caller\n", f.items, load_average().c_str(),
                ScoringPool::default_threads());
    std::printf("    hybrid search, copy, median          %8.2f ms  (target <= %.0f ms: %s; CPU %.2f ms)\n", f.hybrid,
                hybrid_target, verdict(f.hybrid <= hybrid_target), f.hybrid_cpu);
    if (keyword_target > 0)
        std::printf("    keyword-only search, copy, median    %8.2f ms  (target <= %.0f ms: %s)\n", f.keyword,
                    keyword_target, verdict(f.keyword <= keyword_target));
    else
        std::printf("    keyword-only search, copy, median    %8.2f ms\n", f.keyword);
    std::printf("    vector ranking alone (no words)      %8.2f ms\n", f.vector_only);
    std::printf("    within one source of 10,000 items    %8.2f / %.2f ms hybrid / keyword-only  (target <= 100 ms and\n"
                "                                         <= unfiltered: %s; SQL search %.2f / %.2f ms)\n",
                f.filtered_hybrid, f.filtered_keyword,
                verdict(f.filtered_hybrid <= std::min(100.0, 1.1 * f.hybrid) &&
                        f.filtered_keyword <= std::min(100.0, 1.1 * f.keyword)),
                f.ref_filtered_hybrid, f.ref_filtered_keyword);
    std::printf("    by a kind of 1%% of the items        %8.2f / %.2f ms hybrid / keyword-only  (target <= unfiltered: %s;\n"
                "                                         SQL search %.2f / %.2f ms)\n",
                f.kind_hybrid, f.kind_keyword,
                verdict(f.kind_hybrid <= 1.1 * f.hybrid && f.kind_keyword <= 1.1 * f.keyword), f.ref_kind_hybrid,
                f.ref_kind_keyword);
    std::printf("    by a kind of 99%% of the items       %8.2f / %.2f ms hybrid / keyword-only  (target <= unfiltered: %s)\n",
                f.common_hybrid, f.common_keyword,
                verdict(f.common_hybrid <= 1.1 * f.hybrid && f.common_keyword <= 1.1 * f.keyword));
    // The ratios are the SQL search's time divided by the copy's, so 6.0x means the copy is six
    // times faster.
    std::printf("    hybrid / keyword-only, SQL search    %8.2f / %.2f ms  (%.1fx / %.1fx the copy)\n", f.ref_hybrid,
                f.ref_keyword, f.ref_hybrid / f.hybrid, f.ref_keyword / f.keyword);
    if (f.vec >= 0)
        std::printf("    sqlite-vec KNN k=50, same vectors    %8.2f ms  (hybrid is %.1fx faster; target >= 2x: %s)\n", f.vec,
                    f.vec / f.hybrid, verdict(f.vec / f.hybrid >= 2));
    else
        std::printf("    sqlite-vec KNN k=50                  not run (set SQLITE_VEC_PATH to vec0.so)\n");
    std::printf("    build of the copy                    %8.0f ms\n", f.build_ms);
    // The per-vector limit works out to 1.1 × 3108 = 3418.8 bytes.
    std::printf("    copy size                            %8.1f MiB  (%.0f bytes per vector; target <= %.0f: %s)\n",
                f.copy_mib, f.per_vector_bytes, 1.1 * (3072 + 36), verdict(f.per_vector_bytes <= 1.1 * (3072 + 36)));
    std::printf("    anonymous memory: before the copy %.0f, with it %.0f, after 100 searches %.0f MiB\n", f.anon_before,
                f.anon_built, f.anon_after);
    std::printf("    copy and SQL search give the same hits, bit for bit: %s\n", f.same ? "yes" : "NO");
}

// Bytes per vector of the copy over 100,000 items in sources of one size: as
// the copy counts them, and as the process's anonymous memory grew.
void print_memory_per_vector(std::size_t per_source) {
    // A fresh collection, not the cached one, so each source size is measured on its own. The
    // collection is deleted again when the function returns.
    std::size_t items = 100000;
    Collection c(items, per_source);
    double before = status_kib("RssAnon");
    auto built = c.store().build_search_copy();
    if (!built.ok()) std::printf("  build failed: %s\n", built.error().message().c_str());
    double after = status_kib("RssAnon");
    SearchCopyStats stats = c.store().search_copy_stats();
    double counted = stats.vectors ? double(stats.bytes) / double(stats.vectors) : 0;
    // Growth is in KiB, hence the factor of 1024. It counts everything the build allocated, not
    // only what the copy reports as its own. The target is met only if both figures are within
    // 3,400 bytes.
    double grown = stats.vectors ? (after - before) * 1024.0 / double(stats.vectors) : 0;
    std::printf("  sources of %5zu items: %4.0f bytes per vector counted, %4.0f by anonymous memory  (target <= 3400: %s)\n",
                per_source, counted, grown, std::max(counted, grown) <= 3400 ? "meets target" : "MISSES target");
}

// A copy's catch-up after another connection's commit, over 20,000 sources of
// 5 items of which 10,000 were deleted: with nothing new for the copy (the
// coverage of one source changed) and with one new queued source.
void print_catch_up() {
    // 20,000 sources of 5 items each make 100,000 items, all in one temporary store that is closed
    // before the deletions.
    std::string pattern = (std::filesystem::temp_directory_path() / "tvl-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path dir = pattern;
    std::filesystem::path db = dir / "tavrinel.sqlite";
    {
        auto store = *Store::open(db);
        std::mt19937 rng(20000);
        for (int i = 0; i < 20000; ++i) {
            std::string source = new_id(), job = new_id();
            (void)store->enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
            (void)store->commit_ingestion(source, job, synthetic_items(rng, 5), Json::object());
        }
    }
    {
        // Every other source deleted the way the store deletes one, in one
        // transaction: one by one, each deletion scans the keyword index.
        auto conn = *Connection::open(db.string());
        // Odd rowids are marked deleted, which is 10,000 of rowids 1..20,000. Keyword rows are
        // removed before the evidence rows because their selection joins through `evidence`; in
        // the other order that join would find nothing left to delete.
        auto deleted = conn.execute_batch(
            "BEGIN;"
            "UPDATE sources SET status='deleted',coverage='{}' WHERE rowid%2=1;"
            "DELETE FROM evidence_fts WHERE id IN (SELECT e.id FROM evidence e JOIN sources s ON s.id=e.source_id "
            "WHERE s.status='deleted');"
            "DELETE FROM evidence WHERE source_id IN (SELECT id FROM sources WHERE status='deleted');"
            "COMMIT;");
        if (!deleted.ok()) std::fprintf(stderr, "delete failed: %s\n", deleted.error().message().c_str());
    }
    checkpoint(db);
    // Separate reader and writer connections, so every change the copy must catch up on comes from
    // another connection's commit.
    auto reader = *Connection::open(db.string());
    auto writer = *Connection::open(db.string());
    (void)reader.execute("PRAGMA mmap_size=1073741824");  // as the store's connection reads
    SearchCopy copy;
    {
        // The copy is loaded and set to follow the store inside one read transaction, so both
        // steps see the same snapshot.
        auto tx = *Transaction::begin_read(reader);
        (void)copy.refresh(reader);
        (void)copy.follow(reader);
        (void)tx.commit();
    }
    // 21 runs, with the median taken as the 11th fastest. Each run commits the change on the
    // writer, then opens a read on the reader and times only `catch_up`.
    auto measure_one = [&](const char* change) {
        std::vector<double> runs;
        for (int i = 0; i < 21; ++i) {
            auto changed = writer.execute(change);
            if (!changed.ok()) std::fprintf(stderr, "change failed: %s\n", changed.error().message().c_str());
            auto tx = *Transaction::begin_read(reader);
            (void)reader.execute("SELECT 1 FROM sources LIMIT 1");  // the transaction has read, as a search's has
            runs.push_back(time_ms([&] {
                auto done = copy.catch_up(reader);
                if (!done.ok()) std::fprintf(stderr, "catch-up failed: %s\n", done.error().message().c_str());
            }));
            (void)tx.commit();
        }
        return median(runs);
    };
    // Flips the coverage of rowid 2, which is even and so not deleted, between '{}' and '{ }', so
    // every run commits a real change that adds nothing for the copy to load.
    double nothing = measure_one(
        "UPDATE sources SET coverage=CASE coverage WHEN '{}' THEN '{ }' ELSE '{}' END WHERE rowid=2");
    // Random id and hash on each run, so the 21 inserts never clash and the queued sources pile up
    // from one run to the next.
    double queued = measure_one(
        "INSERT INTO sources(id,title,hash,path,kind,status) "
        "VALUES(lower(hex(randomblob(16))),'a.txt',lower(hex(randomblob(16))),'/x/a.txt','document','queued')");
    std::printf("\n  catch-up after another connection's commit, 20,000 sources, 10,000 deleted (load %s)\n",
                load_average().c_str());
    std::printf("    nothing new for the copy, median     %8.3f ms  (target <= 1 ms: %s)\n", nothing,
                nothing <= 1 ? "meets target" : "MISSES target");
    std::printf("    one new queued source, median        %8.3f ms\n", queued);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The targets are given per size: 5 ms hybrid at 10,000 items; 40 ms hybrid and 25 ms keyword at
// 100,000; 500 ms hybrid at 1M, which is measured only when SEARCH_BENCH_1M is exactly "1".
void print_summary() {
    std::printf("\nsearch_bench summary (kernel %s; medians of interleaved runs)\n",
                std::string(vector_scoring_kernel()).c_str());
    print_figures(measure(10000, 31, 31), 5, 0);
    print_figures(measure(100000, 21, 11), 40, 25);
    const char* big = std::getenv("SEARCH_BENCH_1M");
    if (big != nullptr && std::string(big) == "1") print_figures(measure(1000000, 9, 3), 500, 0);

    std::printf("\n  memory per vector over 100,000 items (load %s)\n", load_average().c_str());
    for (std::size_t per_source : {700u, 1000u, 1400u, 10000u}) print_memory_per_vector(per_source);
    print_catch_up();

    // The commits below go into the cached 10,000-item collection and are not deleted, so they run
    // after all the search figures for that size have been taken.
    Collection& small = collection(10000);
    std::mt19937 rng(5);
    const std::vector<Extracted> items = synthetic_items(rng, 10000);
    std::vector<double> commits;
    for (int i = 0; i < 3; ++i) {
        commits.push_back(time_ms([&] {
            std::string source = new_id(), job = new_id();
            (void)small.store().enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
            (void)small.store().commit_ingestion(source, job, items, Json::object());
        }));
    }
    double commit = median(commits);
    const ScoringData& d = scoring_data();
    std::vector<float> out(d.count);
    std::vector<double> simd_runs;
    // The dispatched kernel on the calling thread alone, with the median of seven runs kept.
    for (int i = 0; i < 7; ++i)
        simd_runs.push_back(time_ms([&] { score_vectors(d.query.data(), d.vectors.data(), d.count, out.data()); }));
    double simd = median(simd_runs);
    std::printf("\n  commit of 10,000 items, median         %8.1f ms  (target <= 2000 ms: %s)\n", commit,
                commit <= 2000 ? "meets target" : "MISSES target");
    // Bytes scored divided by seconds: 100,000 vectors scored in 50 ms would give 100,000 ×
    // EMBEDDING_BLOB_BYTES / 0.05 / 1e9 GB/s.
    std::printf("  vector scoring alone, one thread       %8.2f GB/s (100k vectors in %.1f ms)\n\n",
                double(d.count * EMBEDDING_BLOB_BYTES) / (simd / 1000.0) / 1e9, simd);
}

// Seeded by the item count, with sources of 10,000, exactly as a collection of that size in the
// summary is seeded. The same N therefore gives the same texts and vectors, though the ids differ
// from run to run.
int fill_only(const char* dir, const char* count) {
    std::filesystem::path path(dir);
    std::filesystem::create_directories(path / "sources");
    auto store = Store::open(path / "tavrinel.sqlite");
    if (!store.ok()) {
        std::fprintf(stderr, "%s\n", store.error().message().c_str());
        return 1;
    }
    std::size_t items = std::strtoull(count, nullptr, 10);
    std::mt19937 rng(static_cast<unsigned>(items));
    fill(**store, items, rng);
    // SQLite removes the log when the last connection closes, so the size it
    // keeps after a run of commits can only be read with the store still open.
    if (const char* hold = std::getenv("SEARCH_BENCH_HOLD_SECONDS")) {
        // If the log file is missing when its size is read, 0 is printed.
        const auto wal = path / "tavrinel.sqlite-wal";
        std::printf("filled %zu items; holding the store open for %s s\n", items, hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(hold, nullptr)));
        std::error_code missing;
        const auto size = std::filesystem::file_size(wal, missing);
        std::printf("log after the hold: %llu bytes\n", missing ? 0ull : static_cast<unsigned long long>(size));
        std::fflush(stdout);
    }
    // The store is dropped before the checkpoint so its connections have closed when the separate
    // checkpoint runs.
    store->reset();
    checkpoint(path / "tavrinel.sqlite");
    return 0;
}

// ---- figures on a collection filled before (search_bench --on DIR) ----

// One call's start and end.
struct Span {
    // Two spans that only touch, with one ending exactly where the other starts, do not overlap,
    // since both comparisons are strict.
    Clock::time_point start, end;
    double ms() const { return std::chrono::duration<double, std::milli>(end - start).count(); }
    bool overlaps(const Span& other) const { return start < other.end && other.start < end; }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Calls `call` over and over on threads of its own until stopped, noting
// each call's span; `pause` between calls.
class Clients {
public:
    // Each thread receives its own copy of `call`, its thread index and its own call count, which
    // starts at 0. Spans are kept per thread under the mutex, so `spans()` can be read while the
    // threads still run.
    Clients(std::size_t threads, std::function<void(std::size_t, std::size_t)> call,
            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        spans_.resize(threads);
        for (std::size_t t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t, call, pause] {
                for (std::size_t n = 0; !stop_.load(); ++n) {
                    Span span{Clock::now(), {}};
                    call(t, n);
                    span.end = Clock::now();
                    {
                        std::lock_guard<std::mutex> noted(mutex_);
                        spans_[t].push_back(span);
                    }
                    if (pause.count() > 0) std::this_thread::sleep_for(pause);
                }
            });
        }
    }
    ~Clients() { stop(); }
    // Sets the flag and joins. A thread sees the flag only between calls, so `stop` waits for any
    // call still in flight. Calling it again, as the destructor does after an explicit stop, only
    // finds joined threads.
    void stop() {
        stop_ = true;
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    std::vector<Span> spans() {
        std::lock_guard<std::mutex> noted(mutex_);
        std::vector<Span> all;
        for (const auto& per_thread : spans_) all.insert(all.end(), per_thread.begin(), per_thread.end());
        return all;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<Span>> spans_;
    std::vector<std::thread> threads_;
};

// The longest span among those that overlap `op`: for a probe that asks for
// the store's lock every few milliseconds, how long the operation held it.
double longest_overlapping(const std::vector<Span>& spans, const Span& op) {
    double longest = 0;
    for (const Span& s : spans)
        if (s.overlaps(op)) longest = std::max(longest, s.ms());
    return longest;
}

const char* const kStartupWords[] = {"baro keso tilo", "lino", "kuso pelo", "fero",
                                     "dalo mino", "sano", "tilo baro", "gero rulo"};

// Deletes six ready sources, taken in rowid order starting at one fifth of the list: with 100
// sources, those at indices 20 to 25. It needs at least seven ready sources.
void print_on_collection(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "tavrinel.sqlite";
    std::shared_ptr<Store> opened;
    // The open is timed separately from the copy's build, and the program exits if the store
    // cannot be opened.
    const double open_ms = time_ms([&] {
        auto store = Store::open(file);
        if (!store.ok()) {
            std::fprintf(stderr, "%s\n", store.error().message().c_str());
            std::exit(1);
        }
        opened = *store;
    });
    Store& store = *opened;
    // Ready sources in rowid order, so that every build deletes the same ones.
    std::vector<std::string> sources;
    {
        auto conn = *Connection::open(file.string());
        auto stmt = *conn.prepare("SELECT id FROM sources WHERE status='ready' ORDER BY rowid");
        while (*stmt.step()) sources.push_back(*stmt.column_text(0));
    }
    std::printf("\nsearch_bench --on %s (load %s)\n", dir.c_str(), load_average().c_str());
    std::printf("  open %.0f ms; %zu ready sources\n", open_ms, sources.size());
    const double build_ms = time_ms([&] { (void)store.build_search_copy(); });
    const SearchCopyStats stats = store.search_copy_stats();
    std::printf("  copy of %zu items built in %.0f ms\n", stats.items, build_ms);
    std::mt19937 rng(7);
    // A fixed seed, so every run against the same collection searches with the same vector.
    const std::optional<std::vector<float>> vector = random_unit(rng);
    auto search = [&](const char* words, bool hybrid, const std::optional<std::string>& kind) {
        return store.hybrid_search(words, hybrid ? vector : std::nullopt, std::nullopt, kind, 12);
    };

    // Start-up: eight searches (hybrid and keyword-only in turn) reach the
    // store at once the moment the copy is in place, and again once warm.
    for (const char* round : {"right after the install", "again, warm"}) {
        // Each thread writes only its own slot of `done`, and the slots are read only after all
        // threads are joined. Even indices run hybrid searches and odd ones keyword-only searches.
        std::vector<double> done(8);
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                (void)search(kStartupWords[i], i % 2 == 0, std::nullopt);
                done[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            });
        }
        for (std::thread& t : threads) t.join();
        std::sort(done.begin(), done.end());
        std::printf("  8 searches at once %s: answered at", round);
        for (double d : done) std::printf(" %.0f", d);
        std::printf(" ms (each one's own time:");
        // The gaps between successive answers, the first measured from the common start: answers
        // at 10, 25 and 27 ms print as 10, 15 and 2.
        for (std::size_t i = 0; i < done.size(); ++i) std::printf(" %.0f", done[i] - (i == 0 ? 0 : done[i - 1]));
        std::printf(")\n");
    }

    // Filtered by kind against unfiltered, interleaved.
    const std::optional<std::string> none, rare = std::string("image"), common = std::string("text");
    struct Shape {
        const char* label;
        bool hybrid;
        // Points at one of the three optionals declared just above, which live until the function
        // ends.
        const std::optional<std::string>* kind;
        std::vector<double> runs;
    };
    std::vector<Shape> shapes = {{"unfiltered, hybrid", true, &none, {}},      {"unfiltered, keyword-only", false, &none, {}},
                                 {"kind of 1%, hybrid", true, &rare, {}},      {"kind of 1%, keyword-only", false, &rare, {}},
                                 {"kind of 99%, hybrid", true, &common, {}},   {"kind of 99%, keyword-only", false, &common, {}}};
    for (int r = 0; r < 15; ++r)
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            // The start shape shifts by one each round, so every shape takes each position in the
            // order over the rounds instead of always following the same neighbour.
            Shape& shape = shapes[(i + static_cast<std::size_t>(r)) % shapes.size()];
            shape.runs.push_back(time_ms([&] { (void)search(kQuery, shape.hybrid, *shape.kind); }));
        }
    bool same = true;
    for (const Shape& shape : shapes) {
        // Asks for 20 hits, more than the 12 that are timed, and compares them bit for bit with
        // the SQL search for each of the six shapes.
        auto a = store.hybrid_search(kQuery, shape.hybrid ? vector : std::nullopt, std::nullopt, *shape.kind, 20);
        auto b = store.hybrid_search_reference(kQuery, shape.hybrid ? vector : std::nullopt, std::nullopt, *shape.kind, 20);
        same = same && a.ok() && b.ok() && same_hits(*a, *b);
    }
    std::printf("  searches (15 rounds, interleaved), median / p95 / max:\n");
    for (const Shape& shape : shapes)
        std::printf("    %-26s %7.1f / %7.1f / %7.1f ms\n", shape.label, median(shape.runs),
                    percentile(shape.runs, 0.95), percentile(shape.runs, 1.0));
    std::printf("    the same as the SQL search, bit for bit: %s\n", same ? "yes" : "NO");

    // Source listings every 50 ms while 8 clients search without pause.
    {
        Clients searching(8, [&](std::size_t t, std::size_t n) {
            (void)search(kStartupWords[(t + n) % 8], (t + n) % 2 == 0, std::nullopt);
        });
        std::vector<double> listings;
        // The deadline is set before the half-second warm-up, so listings are taken for about 11.5
        // s, one every 50 ms plus the listing's own time.
        const auto until = Clock::now() + std::chrono::seconds(12);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        while (Clock::now() < until) {
            listings.push_back(time_ms([&] { (void)store.source_list(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        searching.stop();
        std::vector<double> searches;
        for (const Span& s : searching.spans()) searches.push_back(s.ms());
        std::printf("  source listings while 8 clients search: %zu listings, median %.1f, p95 %.1f, max %.1f ms "
                    "(target <= 200); the %zu searches meanwhile median %.0f, max %.0f ms\n",
                    listings.size(), median(listings), percentile(listings, 0.95), percentile(listings, 1.0),
                    searches.size(), median(searches), percentile(searches, 1.0));
    }

    // A trivial operation every 2 ms: how long each change holds the lock.
    auto probed = [&](const char* label, const std::function<void()>& change) {
        // The probe repeats a trivial store call with a 2 ms pause after each. It runs 200 ms
        // before the change and 50 ms after it, so probe calls are already waiting when the change
        // takes the lock.
        Clients probe(1, [&](std::size_t, std::size_t) { (void)store.pending_job_count(); },
                      std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Span op{Clock::now(), {}};
        change();
        op.end = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        probe.stop();
        std::printf("    %-44s call %6.0f ms, lock held %6.0f ms\n", label, op.ms(), longest_overlapping(probe.spans(), op));
    };
    std::printf("  changes with the engine otherwise idle:\n");
    {
        std::mt19937 items_rng(11);
        // A fixed seed of its own. The committed source is kept, so the collection ends this run
        // with 10,000 more items.
        std::vector<Extracted> items = synthetic_items(items_rng, 10000);
        std::string source = new_id(), job = new_id();
        (void)store.enqueue_source(source, "doc.pdf", new_id(), "/x/doc.pdf", "document", job);
        probed("commit of 10,000 items", [&] { (void)store.commit_ingestion(source, job, std::move(items), Json::object()); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // `next` carries on across both loops, so the idle deletions and the deletions under load
    // remove six different consecutive sources.
    std::size_t next = sources.size() / 5;
    for (int i = 0; i < 3; ++i) {
        const std::string& source = sources[next++];
        probed("deletion of a 10,000-item source", [&] { (void)store.delete_source(source); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    std::printf("  deletions while 2 clients search (hybrid and keyword-only in turn):\n");
    for (int i = 0; i < 3; ++i) {
        const std::string& source = sources[next++];
        // Two searching clients run for 2 s before the deletion and 1 s after it. Searches that
        // finished before it began give the usual time; those overlapping it show how long they
        // had to wait.
        Clients searching(2, [&](std::size_t t, std::size_t n) {
            (void)search(kStartupWords[(t + n) % 8], (t + n) % 2 == 0, std::nullopt);
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Span op{Clock::now(), {}};
        (void)store.delete_source(source);
        op.end = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        searching.stop();
        std::vector<double> usual;
        double longest = 0;
        std::size_t during = 0;
        for (const Span& s : searching.spans()) {
            if (s.end <= op.start) usual.push_back(s.ms());
            if (s.overlaps(op)) {
                longest = std::max(longest, s.ms());
                ++during;
            }
        }
        std::printf("    deletion call %5.0f ms; searches before it median %4.0f ms; %zu overlapping it, the longest %5.0f ms\n",
                    op.ms(), median(usual), during, longest);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

// The custom modes are handled before `benchmark::Initialize`, so their arguments never reach
// Google Benchmark. Without them, the registered benchmarks run first and the summary after them.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--fill") return fill_only(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--on") {
        print_on_collection(argv[2]);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--catch-up") {
        print_catch_up();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
