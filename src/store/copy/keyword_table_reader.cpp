/*
 * Fills the keyword index from the table in batches, using two buffers in turn. While one batch is
 * cut and added on a worker thread, the next is read from the statement into the other buffer.
 * Each batch's rows are striped across per-thread tokenizers and scratch space, then added to the
 * index, and the row callback runs afterwards in rowid order. Joining the worker before the next
 * hand-off keeps additions in order, and every exit path waits for it.
 */
#include "store/copy/keyword_table_reader.hpp"

#include <string>
#include <thread>
#include <vector>

#include "store/copy/keyword_phrases.hpp"

namespace tavrinel {

namespace {

constexpr const char* kStopped = "Reading the search copy was stopped";
constexpr const char* kRowsQuery =
    "SELECT rowid,id,CAST(text AS TEXT) FROM evidence_fts WHERE rowid>? ORDER BY rowid";
// Rows per batch: enough to keep every thread busy, few enough to hold.
constexpr std::size_t kBatchRows = 16384;
// Below this many rows a batch is cut and added on the calling thread.
constexpr std::size_t kParallelRows = 512;

// One batch of rows; its texts and ids back to back in buffers that keep
// their room from batch to batch, so that reading allocates nothing per row.
struct Batch {
    std::vector<std::int64_t> rowids;
    std::string texts;
    std::vector<std::size_t> text_ends;
    std::string ids;
    std::vector<std::size_t> id_ends;
    std::vector<bool> id_is_text;
    std::vector<RowTokens> rows;

    void clear() {
        rowids.clear();
        texts.clear();
        text_ends.clear();
        ids.clear();
        id_ends.clear();
        id_is_text.clear();
    }
    // Returns slice i of a buffer from its list of end offsets: with ends 3 and 5, slice 1 is
    // characters 3 up to 5.
    static std::string_view piece(const std::string& all, const std::vector<std::size_t>& ends, std::size_t i) {
        std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(all).substr(begin, ends[i] - begin);
    }
    std::string_view text(std::size_t i) const { return piece(texts, text_ends, i); }
    std::optional<std::string_view> id(std::size_t i) const {
        if (!id_is_text[i]) return std::nullopt;
        return piece(ids, id_ends, i);
    }
};

}  // namespace

// The calling thread runs fn(0), so n tasks need only n - 1 new threads, and zero does nothing.
void run_on_threads(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n <= 1) {
        if (n == 1) fn(0);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(n - 1);
    // The threads already started are joined whatever the next start throws.
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (std::thread& t : threads) t.join();
        }
    } joiner{threads};
    for (std::size_t i = 1; i < n; ++i) threads.emplace_back(fn, i);
    fn(0);
}

Status read_keyword_table(Connection& conn, std::int64_t after, KeywordIndex& index, const FtsTokenizer& tokenizer,
                          const KeywordTableRead& how) {
    const std::size_t threads = std::max<std::size_t>(1, how.threads);
    std::vector<FtsTokenizer> tokenizers;
    for (std::size_t i = 0; i < threads; ++i) {
        TVL_TRY(FtsTokenizer t, tokenizer.another());
        tokenizers.push_back(std::move(t));
    }
    TVL_TRY(Statement stmt, conn.prepare(kRowsQuery));
    TVL_TRY_VOID(stmt.bind_int64(1, after));

    std::vector<RowTokens::Scratch> scratch(threads);
    // Cuts and adds one batch; runs beside the reading of the next.
    auto process = [&](Batch& batch) -> Status {
        const std::size_t n = batch.rowids.size();
        if (n == 0) return {};
        // Only the first rowid is checked, because rows arrive in ascending rowid order.
        if (!index.can_add(batch.rowids.front())) return Error(kKeywordIndexOutOfStep);
        if (batch.rows.size() < n) batch.rows.resize(n);
        const bool wide = n >= kParallelRows && threads > 1;
        auto parallel = [wide](std::size_t count, const std::function<void(std::size_t)>& fn) {
            if (wide) {
                run_on_threads(count, fn);
            } else {
                for (std::size_t i = 0; i < count; ++i) fn(i);
            }
        };
        const std::size_t workers = wide ? threads : 1;
        std::vector<Status> cut(workers);
        parallel(workers, [&](std::size_t w) {
            // Rows are striped by worker: with four workers, worker 1 cuts rows 1, 5, 9 and so on,
            // each worker with its own tokenizer and scratch space.
            for (std::size_t i = w; i < n; i += workers) {
                Status s = batch.rows[i].cut(tokenizers[w], batch.text(i), scratch[w]);
                if (!s.ok()) cut[w] = std::move(s);
            }
        });
        // Once all workers have finished, the first error in worker order is returned.
        for (Status& s : cut) TVL_TRY_VOID(std::move(s));
        // The batch's document numbers start at the index's count before adding, so row i becomes
        // first + i.
        const DocNo first = index.docs();
        index.add_all(std::span(batch.rowids), std::span(batch.rows.data(), n), parallel);
        if (how.on_row) {
            for (std::size_t i = 0; i < n; ++i) how.on_row(first + static_cast<DocNo>(i), batch.rowids[i], batch.id(i));
        }
        return {};
    };

    Batch batches[2];
    std::size_t reading = 0;
    // The batch being cut and added meanwhile, and how that went.
    std::optional<std::thread> worker;
    Status processed;
    auto finish_worker = [&]() -> Status {
        if (worker) {
            worker->join();
            worker.reset();
        }
        return std::move(processed);
    };
    // Whatever leaves early waits for the batch in progress first.
    struct Join {
        std::optional<std::thread>& worker;
        ~Join() {
            if (worker) worker->join();
        }
    } join{worker};

    bool more = true;
    while (more) {
        Batch& batch = batches[reading];
        batch.clear();
        while (batch.rowids.size() < kBatchRows) {
            // The stop flag is checked once per 1024 rows, including before a batch's first row.
            if (how.stop != nullptr && (batch.rowids.size() % 1024) == 0 && how.stop->load(std::memory_order_relaxed))
                return Error(kStopped);
            TVL_TRY(bool row, stmt.step());
            if (!row) {
                more = false;
                break;
            }
            TVL_TRY(std::int64_t rowid, stmt.column_int64(0));
            batch.rowids.push_back(rowid);
            const bool id_is_text = stmt.column_type(1) == ColumnType::Text;
            if (id_is_text) {
                TVL_TRY(std::string_view id, stmt.column_text_view(1));
                batch.ids.append(id);
            }
            batch.id_is_text.push_back(id_is_text);
            // An end is recorded for every row, even one without a text id, so that offsets stay
            // aligned with rowids.
            batch.id_ends.push_back(batch.ids.size());
            // NULL: FTS5 indexed nothing.
            if (stmt.column_type(2) == ColumnType::Text) {
                TVL_TRY(std::string_view text, stmt.column_text_view(2));
                batch.texts.append(text);
            }
            // A NULL text leaves an empty slice.
            batch.text_ends.push_back(batch.texts.size());
        }
        // The previous batch must be fully added before this one, and before its buffer is
        // refilled in the next round.
        TVL_TRY_VOID(finish_worker());
        if (batch.rowids.empty()) break;
        // The last batch has no reading left to overlap with, so it runs here, and so does a small
        // batch.
        if (!more || batch.rowids.size() < kParallelRows) {
            TVL_TRY_VOID(process(batch));
        } else {
            // The worker holds references to this batch and to the locals, which stay untouched
            // until it is joined.
            worker.emplace([&process, &processed, &batch] { processed = process(batch); });
        }
        reading = 1 - reading;
    }
    return finish_worker();
}

}  // namespace tavrinel
