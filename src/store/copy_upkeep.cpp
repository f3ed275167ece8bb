// Building the in-memory search copy, keeping it in step with the database, and
// giving it up when it cannot be.
#include <new>

#include "store/copy_search.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace tavrinel {

namespace {

constexpr const char* kCopyOutOfMemory = "Not enough memory for the search copy";

// The same mapping as the store's own connection: the build reads every page.
constexpr const char* kMmapPragma = "PRAGMA mmap_size=1073741824";

// Everything the search needs, read through a connection of the build's own in
// one read transaction: the store's lock stays free meanwhile.
Result<std::unique_ptr<SearchCopy>> read_copy(const std::filesystem::path& file, const std::atomic<bool>& stop) {
    auto copy = std::make_unique<SearchCopy>();
    TVL_TRY(Connection conn, Connection::open(file.string()));
    TVL_TRY_VOID(conn.execute(kMmapPragma));
    TVL_TRY(Transaction tx, Transaction::begin(conn));
    TVL_TRY_VOID(copy->refresh(conn, &stop));
    TVL_TRY_VOID(tx.commit());
    return copy;
}

}  // namespace

bool Store::claim_search_copy_build() { return !copy_claimed_.exchange(true); }

void Store::stop_search_copy_build() { copy_stop_ = true; }

Status Store::build_search_copy() {
    std::unique_ptr<SearchCopy> copy;
    std::unique_ptr<CopySearch> search;
    try {
        TVL_TRY(copy, read_copy(file_, copy_stop_));
        search = std::make_unique<CopySearch>(ScoringPool::default_threads());
    } catch (const std::bad_alloc&) {
        return Error(kCopyOutOfMemory);
    }
    TVL_TRY(Session s, session());
    try {
        // What this process and others changed while the copy was read: the
        // same catching up as after another connection's commit.
        TVL_TRY(Transaction tx, Transaction::begin(s.conn()));
        TVL_TRY_VOID(copy->follow(s.conn()));
        TVL_TRY_VOID(copy->refresh(s.conn()));
        TVL_TRY_VOID(tx.commit());
    } catch (const std::bad_alloc&) {
        return Error(kCopyOutOfMemory);
    }
    copy_ = std::move(copy);
    copy_search_ = std::move(search);
    copy_answers_ = 0;
    return {};
}

SearchCopyStats Store::search_copy_stats() {
    auto s = session();
    if (!s.ok() || !copy_) return {};
    SearchCopyStats stats = copy_->stats();
    stats.scoring_threads = copy_search_->threads();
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
    copy_search_.reset();
    copy_.reset();
    copy_answers_ = 0;
    copy_claimed_ = false;
}

}  // namespace tavrinel
