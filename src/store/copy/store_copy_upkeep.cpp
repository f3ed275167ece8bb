// Building the in-memory search copy, keeping it in step with the database, and
// giving it up when it cannot be.
#include <exception>
#include <new>
#include <system_error>

#include "store/copy/copy_hybrid_search.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace tavrinel {

namespace {

constexpr const char* kCopyOutOfMemory = "Not enough memory for the search copy";
constexpr const char* kNoScoringThreads = "The search copy's scoring threads could not start: ";

// The same mapping as the store's own connection: the build reads every page.
constexpr const char* kMmapPragma = "PRAGMA mmap_size=1073741824";

// Everything the search needs, read through a connection of the build's own in
// one read transaction: the store's lock stays free meanwhile.
Result<std::unique_ptr<SearchCopy>> read_copy(const std::filesystem::path& file, const std::atomic<bool>& stop) {
    auto copy = std::make_unique<SearchCopy>();
    // Cutting the keyword table's texts is most of the build's time.
    copy->set_keyword_threads(ScoringPool::default_threads());
    TVL_TRY(Connection conn, Connection::open(file.string()));
    TVL_TRY_VOID(conn.execute(kMmapPragma));
    TVL_TRY(Transaction tx, Transaction::begin_read(conn));
    TVL_TRY_VOID(copy->refresh(conn, &stop));
    TVL_TRY_VOID(tx.commit());
    return copy;
}

// Runs one step of a build with whatever it throws turned into its error: the
// build runs on a pool thread, where an escaping exception ends the process,
// and a copy that cannot be had only means the SQL search keeps answering.
template <class Step>
Status guarded(Step&& step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return Error(kCopyOutOfMemory);
    } catch (const std::system_error& e) {
        // std::thread reports a refused thread this way (EAGAIN under a task limit).
        return Error(std::string(kNoScoringThreads) + os_error_text(e.code().value()));
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

bool Store::claim_search_copy_build() { return !copy_claimed_.exchange(true); }

void Store::stop_search_copy_build() { copy_stop_ = true; }

void Store::set_copy_hybrid_search_factory(CopyHybridSearchFactory factory) { make_copy_hybrid_search_ = std::move(factory); }

Status Store::build_search_copy() {
    Status built = read_and_install_copy();
    // Free to be claimed again: a later build may find the memory, the threads
    // or the database it lacked.
    if (!built.ok()) copy_claimed_ = false;
    return built;
}

Status Store::read_and_install_copy() {
    std::unique_ptr<SearchCopy> copy;
    std::unique_ptr<CopyHybridSearch> search;
    TVL_TRY_VOID(guarded([&]() -> Status {
        TVL_TRY(copy, read_copy(file_, copy_stop_));
        search = make_copy_hybrid_search_ ? make_copy_hybrid_search_()
                                   : std::make_unique<CopyHybridSearch>(ScoringPool::default_threads());
        return {};
    }));
    TVL_TRY(Session s, session());
    // What this process and others changed while the copy was read: the same
    // catching up as after another connection's commit. Nothing is installed
    // unless it all succeeds.
    TVL_TRY_VOID(guarded([&]() -> Status {
        TVL_TRY(Transaction tx, Transaction::begin_read(s.conn()));
        TVL_TRY_VOID(copy->follow(s.conn()));
        TVL_TRY_VOID(copy->refresh(s.conn()));
        return tx.commit();
    }));
    copy_ = std::move(copy);
    copy_hybrid_search_ = std::move(search);
    copy_answers_ = 0;
    return {};
}

SearchCopyStats Store::search_copy_stats() {
    auto s = session();
    if (!s.ok() || !copy_) return {};
    SearchCopyStats stats = copy_->stats();
    stats.scoring_threads = copy_hybrid_search_->threads();
    stats.answered = copy_answers_;
    return stats;
}

void Store::mirror(const std::function<bool(SearchCopy&)>& change) {
    if (!copy_) return;
    bool applied = false;
    try {
        applied = change(*copy_);
    } catch (const std::bad_alloc&) {
    }
    if (!applied) drop_search_copy();
}

void Store::catch_up_copy(Connection& conn) {
    if (!copy_) return;
    bool caught_up = false;
    try {
        caught_up = copy_->catch_up(conn).ok();
    } catch (const std::bad_alloc&) {
    }
    if (!caught_up) drop_search_copy();
}

void Store::drop_search_copy() {
    copy_hybrid_search_.reset();
    copy_.reset();
    copy_answers_ = 0;
    copy_claimed_ = false;
}

}  // namespace tavrinel
