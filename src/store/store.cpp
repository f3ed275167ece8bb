#include "store/store.hpp"

#include <exception>
#include <string>

#include "store/copy/copy_hybrid_search.hpp"
#include "store/schema.hpp"

namespace tavrinel {

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& file) {
    TVL_TRY(Connection conn, Connection::open(file.string()));
    TVL_TRY_VOID(conn.execute_batch(SCHEMA));
    // The search reads every stored vector on each call: mapping the file lets it
    // read pages in place instead of copying each one through a read call.
    TVL_TRY_VOID(conn.execute("PRAGMA mmap_size=1073741824"));
    // A log that has started again from its beginning is cut back to this
    // size at its first commit, instead of keeping the largest it ever had.
    TVL_TRY_VOID(conn.execute("PRAGMA journal_size_limit=" + std::to_string(WalCheckpoints::kRoomBytes)));
    // An existing evidence_fts table does not need the module to be "created", so
    // probe for FTS5 itself: without it no keyword search or commit could run.
    if (auto probe = conn.execute("SELECT fts5_source_id()"); !probe.ok())
        return probe.error().context("SQLite lacks the FTS5 extension");
    std::shared_ptr<Store> store(new Store(std::move(conn), file));
    store->checkpoints_ = WalCheckpoints::attach(store->conn_, file.string());
    return store;
}

Store::Store(Connection conn, std::filesystem::path file) : conn_(std::move(conn)), file_(std::move(file)) {}

Store::~Store() = default;

void Store::make_log_room() {
    if (checkpoints_) checkpoints_->make_room();
}

Store::Session::Session(Store& store, Turn turn) : store_(&store), exceptions_at_entry_(std::uncaught_exceptions()) {
    if (turn == Turn::AfterOthers) {
        store.mutex_.lock_yielding();
        lock_ = std::unique_lock<FairMutex>(store.mutex_, std::adopt_lock);
    } else {
        lock_ = std::unique_lock<FairMutex>(store.mutex_);
    }
}

Store::Session::~Session() {
    if (!lock_.owns_lock()) return;
    // Leaving by an exception means the operation stopped at an unknown point,
    // possibly inside a transaction: refuse to build on that state.
    if (std::uncaught_exceptions() > exceptions_at_entry_) store_->poisoned_ = true;
}

Result<Store::Session> Store::session(Session::Turn turn) {
    Session s(*this, turn);
    if (poisoned_)
        return Error("The evidence store is unusable after an interrupted operation; restart the engine");
    return s;
}

}  // namespace tavrinel
