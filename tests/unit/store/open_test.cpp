#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "store/schema.hpp"
#include "store/transaction.hpp"
#include "store_fixture.hpp"

namespace tavrinel {

// Aborts an operation while it holds the store's lock, as a broken invariant would.
struct StoreTestPeer {
    static void throw_inside_operation(Store& store) {
        auto session = store.session();
        ASSERT_TRUE(session.ok());
        throw std::logic_error("invariant broken");
    }
    // Runs `while_held` holding the store's lock, as an operation would.
    static void holding_the_lock(Store& store, const std::function<void()>& while_held) {
        auto session = store.session();
        ASSERT_TRUE(session.ok());
        while_held();
    }
    static std::uint64_t lock_waiters(Store& store) { return store.mutex_.waiting(); }
    // The log size at which SQLite's own checkpoint runs on the store's
    // connection; 0 when it does not.
    static std::int64_t own_checkpoint_pages(Store& store) {
        auto session = store.session();
        EXPECT_TRUE(session.ok());
        auto stmt = session->conn().prepare("PRAGMA wal_autocheckpoint");
        EXPECT_TRUE(stmt.ok() && stmt->step_row().ok());
        return *stmt->column_int64(0);
    }
};

namespace {

TEST(Schema, IsTheExactBatch) {
    EXPECT_EQ(SCHEMA.size(), 978u);
    EXPECT_EQ(SCHEMA.back(), ';');
    std::istringstream lines{std::string(SCHEMA)};
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;");
    int later = 0;
    while (std::getline(lines, line)) {
        ++later;
        EXPECT_EQ(line.rfind("          ", 0), 0u) << line;
        EXPECT_NE(line[10], ' ') << line;
    }
    EXPECT_EQ(later, 6);
}

using StoreOpen = StoreTest;

TEST_F(StoreOpen, FreshFileHasTheSchemaAndWal) {
    std::set<std::string> names;
    Connection conn = raw();
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'evidence_fts_%'");
    ASSERT_TRUE(stmt.ok());
    while (*stmt->step()) names.insert(*stmt->column_text(0));
    EXPECT_EQ(names, (std::set<std::string>{"sources", "jobs", "evidence", "evidence_source", "evidence_fts"}));
    EXPECT_EQ(raw_count("PRAGMA user_version"), 1);
    EXPECT_EQ(raw_text("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreOpen, ReopenKeepsRows) {
    Ids ids = ready_source({text_item("kept across opens")});
    store.reset();
    auto again = Store::open(db_path());
    ASSERT_TRUE(again.ok()) << again.error().message();
    auto rows = (*again)->source_evidence(ids.source);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).text, "kept across opens");
    EXPECT_EQ(*(*again)->pending_job_count(), 0);
}

TEST_F(StoreOpen, DatabaseDescriptorsAreCloseOnExec) {
    // Worker processes must inherit no database descriptor.
    int checked = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        char target[4096];
        ssize_t n = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string path(target, static_cast<std::size_t>(n));
        if (path.rfind(db_path().string(), 0) != 0) continue;
        std::ifstream info("/proc/self/fdinfo/" + name);
        std::string key, flags;
        while (info >> key >> flags)
            if (key == "flags:") break;
        EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << path;
        ++checked;
    }
    closedir(fds);
    EXPECT_GE(checked, 1);
}

TEST(StoreOpenFailure, RefusesWhatIsNotADatabase) {
    TempDir dir;
    std::ofstream(dir.path() / "junk.sqlite") << std::string(4096, 'x');
    struct Case {
        std::string path;
        std::string message_part;
    };
    const Case cases[] = {
        {(dir.path() / "junk.sqlite").string(), "not a database"},
        {(dir.path() / "missing" / "tavrinel.sqlite").string(), "unable to open"},
        {dir.path().string() + std::string("/a\0b", 4), "NUL"},
    };
    for (const Case& c : cases) {
        auto opened = Store::open(std::filesystem::path(c.path));
        ASSERT_FALSE(opened.ok()) << c.path;
        EXPECT_NE(opened.error().message().find(c.message_part), std::string::npos) << opened.error().message();
    }
}

TEST_F(StoreOpen, ForeignKeyFailureRollsTheTransactionBack) {
    Connection conn = raw();
    ASSERT_TRUE(conn.execute("PRAGMA foreign_keys=ON").ok());
    {
        auto tx = Transaction::begin_write(conn);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(conn.execute("INSERT INTO sources(id,title,hash,path,kind,status) VALUES('s','t','h','p','document','queued')").ok());
        auto orphan = conn.execute("INSERT INTO jobs(id,source_id,status) VALUES('j','nowhere','queued')");
        ASSERT_FALSE(orphan.ok());
        EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
    }  // left early: the guard rolls back
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(raw_count("SELECT count(*) FROM sources"), 0);
}

TEST_F(StoreOpen, FailedCommitIsRolledBackAndReported) {
    Connection conn = raw();
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON;"
                                   "CREATE TABLE parent(id TEXT PRIMARY KEY);"
                                   "CREATE TABLE child(p TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);")
                    .ok());
    auto tx = Transaction::begin_write(conn);
    ASSERT_TRUE(tx.ok());
    // A deferred key is only checked by COMMIT, which then fails and leaves the
    // transaction open: the guard must roll it back.
    ASSERT_TRUE(conn.execute("INSERT INTO child VALUES('absent')").ok());
    auto committed = tx->commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(raw_count("SELECT count(*) FROM child"), 0);
}

// SQLite's own checkpoint would run inside a COMMIT, under the store's lock;
// the store's connection leaves the log to the store's checkpoint thread
// (Commit.ALargeCommitIsCheckpointedIntoTheDatabaseFile shows that it runs).
TEST_F(StoreOpen, SqlitesOwnCheckpointIsOffOnTheStoresConnection) {
    EXPECT_EQ(StoreTestPeer::own_checkpoint_pages(*store), 0);
}

TEST_F(StoreOpen, OperationAbortedHoldingTheLockPoisonsTheStore) {
    ASSERT_TRUE(store->pending_job_count().ok());
    EXPECT_THROW(StoreTestPeer::throw_inside_operation(*store), std::logic_error);
    auto count = store->pending_job_count();
    ASSERT_FALSE(count.ok());
    EXPECT_NE(count.error().message().find("interrupted operation"), std::string::npos);
    // An ordinary error return does not poison: only an abort does.
    TempDir other;
    auto fresh = *Store::open(other.path() / "tavrinel.sqlite");
    ASSERT_FALSE(fresh->source_media("none").ok());
    EXPECT_TRUE(fresh->pending_job_count().ok());
}

// A search that asked for the lock first still lets another kind of
// operation that asks after it go first: with many clients searching, a
// listing or a status change waits for the search holding the lock, not for
// every one queued. Here the source fails before the waiting search runs.
TEST_F(StoreOpen, AnOperationAskingAfterAWaitingSearchGoesBeforeIt) {
    Ids ids = ready_source({text_item("kiwi")});
    std::size_t found = 99;
    std::thread search, status_change;
    StoreTestPeer::holding_the_lock(*store, [&] {
        search = std::thread([&] {
            auto hits = store->hybrid_search("kiwi", std::nullopt, std::nullopt, std::nullopt, 5);
            ASSERT_TRUE(hits.ok());
            found = hits->size();
        });
        while (StoreTestPeer::lock_waiters(*store) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        status_change = std::thread([&] { EXPECT_TRUE(store->fail_job(ids.source, ids.job, "failed").ok()); });
        while (StoreTestPeer::lock_waiters(*store) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    search.join();
    status_change.join();
    EXPECT_EQ(found, 0u);
}

TEST(Connection, PrepareTakesExactlyOneStatement) {
    TempDir dir;
    auto conn = Connection::open((dir.path() / "x.sqlite").string());
    ASSERT_TRUE(conn.ok());
    EXPECT_TRUE(conn->prepare("SELECT 1").ok());
    EXPECT_TRUE(conn->prepare("SELECT 1;").ok());
    EXPECT_FALSE(conn->prepare("SELECT 1; SELECT 2").ok());
    auto bad = conn->prepare("SELEC 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);
}

}  // namespace
}  // namespace tavrinel
