// The evidence store: the one connection to tavrinel.sqlite behind one blocking
// lock, and every query and change the engine makes to sources, jobs and evidence.
// Operations are synchronous; each holds the lock for its whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/fair_mutex.hpp"
#include "common/json.hpp"
#include "store/connection.hpp"
#include "store/copy/search_copy.hpp"
#include "store/evidence_row.hpp"
#include "store/extracted.hpp"
#include "store/wal_checkpoints.hpp"

namespace tavrinel {

class CopyHybridSearch;
struct HybridQuery;

// What the media route needs of a ready source.
struct SourceMedia {
    std::string path;
    std::string kind;
    std::string title;
};

class Store {
public:
    // Opens (creating when missing) the database file and applies the schema.
    static Result<std::shared_ptr<Store>> open(const std::filesystem::path& file);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // --- sources and jobs ---
    // Inserts the source and its job, both "queued", in one transaction.
    Status enqueue_source(const std::string& id, const std::string& title, const std::string& hash,
                          const std::string& path, const std::string& kind, const std::string& job_id);
    Status mark_processing(const std::string& source_id, const std::string& job_id);
    Status fail_job(const std::string& source_id, const std::string& job_id, const std::string& error);
    // Start-up recovery: queued or processing jobs and sources become "failed".
    // Returns the ids of the sources it failed.
    Result<std::vector<std::string>> fail_interrupted_jobs();
    // A live ("ready", "queued" or "processing") source with this content hash.
    Result<std::optional<std::string>> find_source_by_hash(const std::string& hash);
    // Jobs of the whole store that are "queued" or "processing".
    Result<std::int64_t> pending_job_count();
    // A ready source's stored file; "Query returned no rows" otherwise.
    Result<SourceMedia> source_media(const std::string& id);
    // JSON array of SourceEntry objects (id, title, kind, status, coverage, created,
    // segments), every source that is not deleted, newest first. With the
    // search copy in place the segments are counted from it; otherwise, and in
    // source_list_reference, by SQLite (a pass over the evidence index, tens
    // of milliseconds at a million items).
    Result<Json> source_list();
    Result<Json> source_list_reference();
    // JSON array of the 30 newest JobEntry objects (id, source_id, status, error, title).
    Result<Json> recent_jobs();
    // Marks the source deleted, cancels its jobs and removes its evidence; returns the
    // stored file's path (when the source was live) and then every distinct artifact path.
    Result<std::vector<std::string>> delete_source(const std::string& id);

    // --- evidence reads ---
    // One item of a ready source, or "Evidence is unavailable or source was deleted".
    Result<EvidenceRow> get_evidence(const std::string& id);
    // At most 7 items of the anchor's source, nearest to its position first.
    Result<std::vector<EvidenceRow>> nearby_evidence(const std::string& id);
    // At most 400 items of a ready source, by position and kind.
    Result<std::vector<EvidenceRow>> source_evidence(const std::string& source_id);

    // --- ingestion ---
    // Checks and stores every item with its keyword-index row, stores the coverage
    // report and marks source and job "ready", all in one transaction.
    Status commit_ingestion(const std::string& source_id, const std::string& job_id,
                            std::vector<Extracted> items, Json coverage);

    // --- search ---
    // Fuses the vector ranking (when `vector` is given) and the keyword ranking of
    // `query` by reciprocal rank; at most `limit` hits (0 counts as 1, at most 20).
    // Answered from the in-memory copy once it is built (the vector ranking
    // scored on the copy's own threads while this one runs the keyword
    // statement, the lock held throughout), else by hybrid_search_reference.
    // Both wait for the lock behind every other kind of operation that asks
    // for it meanwhile: with many clients searching, a listing or a status
    // change waits for one search, not for all of them.
    Result<std::vector<SearchHit>> hybrid_search(std::string_view query,
                                                 const std::optional<std::vector<float>>& vector,
                                                 const std::optional<std::string>& source_id,
                                                 const std::optional<std::string>& kind,
                                                 std::size_t limit);
    // The same search straight from SQLite, reading every candidate row. It
    // answers until the in-memory copy is in place and whenever the copy cannot
    // answer exactly; the copy's answers are checked against it.
    Result<std::vector<SearchHit>> hybrid_search_reference(std::string_view query,
                                                           const std::optional<std::vector<float>>& vector,
                                                           const std::optional<std::string>& source_id,
                                                           const std::optional<std::string>& kind,
                                                           std::size_t limit);

    // --- the in-memory copy behind the search ---
    // True for the first caller only (and again after a copy was given up or
    // a build failed): that caller then runs build_search_copy.
    bool claim_search_copy_build();
    // Reads what the search needs into memory through a connection of its own,
    // holding the store's lock only to install the copy and bring it up to
    // date with what changed meanwhile. Blocks its caller for the whole build.
    // Any failure (memory, threads, the database) leaves the SQL search
    // answering and the copy free to be claimed again; it never throws.
    Status build_search_copy();
    // Makes a build in progress, and any later one, give up.
    void stop_search_copy_build();
    bool search_copy_build_stopped() const { return copy_stop_; }
    SearchCopyStats search_copy_stats();
    // What makes the copy's search and its scoring threads; tests stand in
    // one that fails.
    using CopyHybridSearchFactory = std::function<std::unique_ptr<CopyHybridSearch>()>;
    void set_copy_hybrid_search_factory(CopyHybridSearchFactory factory);

private:
    friend struct StoreTestPeer;  // lets tests abort an operation while it holds the lock
    Store(Connection conn, std::filesystem::path file);

    // Holds the store's lock for one operation. An operation that leaves by an
    // exception (a broken invariant) poisons the store: later operations refuse.
    class Session {
    public:
        // A search's session waits also for every other operation that asks
        // before it has the lock (FairMutex::lock_yielding).
        enum class Turn { InOrder, AfterOthers };
        Session(Store& store, Turn turn);
        ~Session();
        Session(Session&&) = default;
        Session& operator=(Session&&) = delete;
        Connection& conn() { return store_->conn_; }

    private:
        Store* store_;
        std::unique_lock<FairMutex> lock_;
        int exceptions_at_entry_;
    };
    // Takes the lock; fails when an earlier operation was aborted holding it.
    Result<Session> session(Session::Turn turn = Session::Turn::InOrder);
    // Before a change of thousands of pages, and before taking the lock: lets
    // the checkpoint catch up when the write-ahead log has grown past its
    // room (WalCheckpoints::make_room).
    void make_log_room();
    // delete_source's removal of the source's keyword rows, inside its
    // transaction (which has read already), before its evidence rows go.
    Status delete_keyword_rows(Connection& conn, const std::string& source_id);
    // source_list's work: the segments from `counts` when given, else by SQL.
    Result<Json> list_sources(Connection& conn, const std::unordered_map<std::string_view, std::size_t>* counts);

    Result<std::vector<SearchHit>> reference_search(Connection& conn, std::string_view query,
                                                    const std::optional<std::vector<float>>& vector,
                                                    const std::optional<std::string>& source_id,
                                                    const std::optional<std::string>& kind, std::size_t limit);
    // The copy's answer, or nothing when the SQL search must answer. Under the lock.
    std::optional<Result<std::vector<SearchHit>>> search_copy_locked(Connection& conn, const HybridQuery& q);
    // Under the lock: applies one of this process's own changes to the copy;
    // a change that cannot be applied gives the copy up.
    void mirror(const std::function<bool(SearchCopy&)>& change);
    // Under the lock, inside a transaction that has read: reads in what other
    // connections committed, so this operation's rows follow theirs.
    void catch_up_copy(Connection& conn);
    // Under the lock: back to the SQL search until a new copy is built.
    void drop_search_copy();
    // build_search_copy's work; the lock is taken only for the install.
    Status read_and_install_copy();

    FairMutex mutex_;
    bool poisoned_ = false;
    Connection conn_;
    // Destroyed before the connection it watches; nothing when SQLite's own
    // checkpoints run instead.
    std::unique_ptr<WalCheckpoints> checkpoints_;
    std::filesystem::path file_;
    // The copy and its search, changed only under mutex_.
    std::unique_ptr<SearchCopy> copy_;
    std::unique_ptr<CopyHybridSearch> copy_hybrid_search_;
    std::size_t copy_answers_ = 0;
    CopyHybridSearchFactory make_copy_hybrid_search_;
    std::atomic<bool> copy_claimed_{false};
    std::atomic<bool> copy_stop_{false};
};

}  // namespace tavrinel
