#include "store/wal_checkpoints.hpp"

#include <sqlite3.h>

#include <system_error>

namespace tavrinel {

std::unique_ptr<WalCheckpoints> WalCheckpoints::attach(Connection& store_conn, const std::string& file) {
    auto own = Connection::open(file);
    // A connection checkpoints only once it has opened the log, which its
    // first read does.
    if (!own.ok() || !own->execute("SELECT count(*) FROM sqlite_master").ok()) return nullptr;
    std::unique_ptr<WalCheckpoints> checkpoints(new WalCheckpoints(store_conn, std::move(own).value()));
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
    if (thread_.joinable()) thread_.join();  // not when it never started
}

int WalCheckpoints::on_commit(void* self, sqlite3*, const char*, int pages) {
    // Inside the store connection's COMMIT, under the store's lock: only wake
    // the thread.
    if (pages < kDuePages) return SQLITE_OK;
    auto* checkpoints = static_cast<WalCheckpoints*>(self);
    {
        std::lock_guard<std::mutex> lock(checkpoints->mutex_);
        checkpoints->due_ = true;
    }
    checkpoints->wake_.notify_one();
    return SQLITE_OK;
}

void WalCheckpoints::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return due_ || stopping_; });
        if (stopping_) return;
        due_ = false;
        lock.unlock();
        // Passive: copies what no reader still needs into the database file.
        // A failure (the disk, another process's checkpoint) leaves the log
        // to the next one, as SQLite's own checkpoints would.
        (void)sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

}  // namespace tavrinel
