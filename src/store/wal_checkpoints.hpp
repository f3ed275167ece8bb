// Checkpoints of the write-ahead log, run outside the store's lock, and the
// bound on the log's size.
//
// SQLite's own checkpoints run inside the COMMIT that leaves 1,000 pages or
// more in the log, so under the lock, and copying a large change into the
// database file takes about as long as a good part of the change did (half a
// second for a source of 10,000 items in a collection of a million). Here a
// commit of the store's connection that leaves that many pages only wakes a
// thread of the store's own, which copies them on a connection of its own: a
// passive checkpoint, which waits for no reader and holds up neither readers
// nor the next writer.
//
// The log starts again from its beginning only when a writer finds every page
// of it copied, and a passive checkpoint never gets there while commits follow
// each other: each begins before the checkpoint of the one before has
// finished, and the log would grow to the size of the database. So a large
// change that finds the log past kRoomBytes first waits, outside the store's
// lock, for the checkpoint under way; and a checkpoint that has copied every
// page truncates the log to nothing when no one is using it (that takes the
// write lock only for the truncation, and only when it is free), and is tried
// again a little later while it cannot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/connection.hpp"

struct sqlite3;

namespace tavrinel {

class WalCheckpoints {
public:
    // The log's size, in pages, from which a commit makes a checkpoint due
    // (SQLite's own default).
    static constexpr int kDuePages = 1000;
    // How large the log may grow before a large change waits for the
    // checkpoint; also the size a restarted log is cut back to
    // (journal_size_limit).
    static constexpr std::int64_t kRoomBytes = 64 * 1024 * 1024;
    // Pauses before a pass is tried again when the last left pages in the log.
    static constexpr std::chrono::milliseconds kFirstRetry{1000};
    static constexpr std::chrono::milliseconds kLongestRetry{30000};

    // Opens a connection of its own to `file`, starts its thread and takes
    // over from SQLite's automatic checkpoints on `store_conn`, which must
    // outlive it. Nothing when any of that fails: SQLite's own checkpoints
    // then stay in place.
    static std::unique_ptr<WalCheckpoints> attach(Connection& store_conn, const std::string& file);

    WalCheckpoints(const WalCheckpoints&) = delete;
    WalCheckpoints& operator=(const WalCheckpoints&) = delete;
    // Gives SQLite its own checkpoints back and ends the thread.
    ~WalCheckpoints();

    // Called before a large change, without the store's lock: while the log
    // is past kRoomBytes and a checkpoint is due or running, waits for it to
    // end, so that the change begins on a log the checkpoint has caught up
    // with (and, when it could copy every page, on an empty one).
    void make_room();

private:
    WalCheckpoints(Connection& store_conn, Connection own, std::int64_t page_bytes)
        : store_conn_(store_conn), own_(std::move(own)), page_bytes_(page_bytes) {}
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    void run();
    // One checkpoint: passive, then the truncation when it copied everything.
    // True when the log is empty afterwards.
    bool checkpoint();

    Connection& store_conn_;
    Connection own_;  // used by the thread alone
    const std::int64_t page_bytes_;
    // Pages in the log after the store connection's last commit, or 0 once a
    // checkpoint has truncated it.
    std::atomic<std::int64_t> log_pages_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool due_ = false;
    bool running_ = false;
    std::uint64_t passes_ = 0;  // checkpoints ended
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavrinel
