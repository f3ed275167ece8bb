// Checkpoints of the write-ahead log, run outside the store's lock. SQLite's
// own run inside the COMMIT that leaves 1,000 pages or more in the log, so
// under the lock, and copying a large change into the database file takes
// about as long as a good part of the change did (half a second for a source
// of 10,000 items in a collection of a million). Here a commit of the store's
// connection that leaves that many pages only wakes a thread of the store's
// own, which copies them on a connection of its own: a passive checkpoint,
// which waits for no reader and holds up neither readers nor the next writer.
#pragma once

#include <condition_variable>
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

    // Opens a connection of its own to `file`, starts its thread and takes
    // over from SQLite's automatic checkpoints on `store_conn`, which must
    // outlive it. Nothing when any of that fails: SQLite's own checkpoints
    // then stay in place.
    static std::unique_ptr<WalCheckpoints> attach(Connection& store_conn, const std::string& file);

    WalCheckpoints(const WalCheckpoints&) = delete;
    WalCheckpoints& operator=(const WalCheckpoints&) = delete;
    // Gives SQLite its own checkpoints back and ends the thread.
    ~WalCheckpoints();

private:
    WalCheckpoints(Connection& store_conn, Connection own) : store_conn_(store_conn), own_(std::move(own)) {}
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    void run();

    Connection& store_conn_;
    Connection own_;  // used by the thread alone
    std::mutex mutex_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavrinel
