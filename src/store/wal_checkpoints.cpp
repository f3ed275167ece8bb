#include "store/wal_checkpoints.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavrinel {

namespace {

std::int64_t page_size(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA page_size");
    if (!stmt.ok() || !stmt->step_row().ok()) return 4096;
    auto bytes = stmt->column_int64(0);
    return bytes.ok() && *bytes > 0 ? *bytes : 4096;
}

}  // namespace

std::unique_ptr<WalCheckpoints> WalCheckpoints::attach(Connection& store_conn, const std::string& file) {
    auto own = Connection::open(file);
    // A connection checkpoints only once it has opened the log, which its
    // first read does.
    if (!own.ok() || !own->execute("SELECT count(*) FROM sqlite_master").ok()) return nullptr;
    // The truncation asks for the write lock only when it is free: it never
    // keeps the store's connection waiting behind it.
    sqlite3_busy_timeout(own->handle(), 0);
    const std::int64_t page_bytes = page_size(*own);
    std::unique_ptr<WalCheckpoints> checkpoints(new WalCheckpoints(store_conn, std::move(own).value(), page_bytes));
    try {
        checkpoints->thread_ = std::thread([c = checkpoints.get()] { c->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    // Replaces the hook through which SQLite checkpoints by itself.
    sqlite3_wal_hook(store_conn.handle(), &WalCheckpoints::on_commit, checkpoints.get());
    return checkpoints;
}

WalCheckpoints::~WalCheckpoints() {
    sqlite3_wal_autocheckpoint(store_conn_.handle(), kDuePages);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    idle_.notify_all();
    if (thread_.joinable()) thread_.join();  // not when it never started
}

int WalCheckpoints::on_commit(void* self, sqlite3*, const char*, int pages) {
    // Inside the store connection's COMMIT, under the store's lock: only note
    // the size and wake the thread.
    auto* checkpoints = static_cast<WalCheckpoints*>(self);
    checkpoints->log_pages_.store(pages, std::memory_order_relaxed);
    if (pages < kDuePages) return SQLITE_OK;
    {
        std::lock_guard<std::mutex> lock(checkpoints->mutex_);
        checkpoints->due_ = true;
    }
    checkpoints->wake_.notify_one();
    return SQLITE_OK;
}

void WalCheckpoints::make_room() {
    if (log_pages_.load(std::memory_order_relaxed) * page_bytes_ <= kRoomBytes) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // The pass under way may have begun before the last commit; the one due
    // comes after it. Later commits of small changes do not hold this up.
    const std::uint64_t until = passes_ + (running_ ? 1 : 0) + (due_ ? 1 : 0);
    idle_.wait(lock, [&] { return passes_ >= until || stopping_; });
}

void WalCheckpoints::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    // While the log still holds pages after a pass (a reader was still
    // reading from it, a writer held the lock), the pass is tried again
    // after a pause that grows, until the log is gone or a commit makes a
    // pass due anyway: the log must not keep its size once commits pause.
    std::optional<std::chrono::milliseconds> retry;
    while (true) {
        auto woken = [&] { return due_ || stopping_; };
        if (retry) {
            wake_.wait_for(lock, *retry, woken);
        } else {
            wake_.wait(lock, woken);
        }
        if (stopping_) return;
        const bool committed = due_;
        due_ = false;
        running_ = true;
        lock.unlock();
        const bool emptied = checkpoint();
        lock.lock();
        running_ = false;
        ++passes_;
        idle_.notify_all();
        if (emptied) {
            retry.reset();
        } else {
            retry = committed || !retry ? kFirstRetry : std::min(*retry * 2, kLongestRetry);
        }
    }
}

bool WalCheckpoints::checkpoint() {
    // Passive: copies what no reader still needs into the database file. A
    // failure (the disk, another process's checkpoint, a reader of the
    // database file itself) leaves the log to the next pass.
    int log = -1;
    int copied = -1;
    if (sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK)
        return false;
    if (copied != log) return false;
    // Every page is in the database file: the log can go. This fails at once
    // (busy) while a writer holds the lock or a reader still reads from the
    // log; meanwhile the next writer starts the log from its beginning
    // anyway, and cuts the file back to kRoomBytes when it commits.
    if (sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return false;
    log_pages_.store(0, std::memory_order_relaxed);
    return true;
}

}  // namespace tavrinel
