// Another connection writing to the same file, as a second engine on the
// same data directory does: the store's changes wait for its write lock
// within the busy time-out instead of failing at once.
#include <chrono>
#include <functional>
#include <future>

#include "store_fixture.hpp"

namespace tavrinel {
namespace {

using OutsideWriter = StoreTest;

TEST_F(OutsideWriter, ChangesWaitWhileAnotherConnectionWritesAndCommits) {
    Ids doomed = ready_source({text_item("doomed words"), text_item("more doomed words")});
    Ids indexed = enqueue("indexed.txt", "h2");
    struct Case {
        const char* label;
        std::function<Status()> change;
    };
    const std::vector<Case> cases = {
        // Both read before they write: the source's path and artifacts, the
        // source's status.
        {"a deletion",
         [&]() -> Status {
             auto paths = store->delete_source(doomed.source);
             if (!paths.ok()) return std::move(paths).error();
             return {};
         }},
        {"an ingestion commit",
         [&] { return store->commit_ingestion(indexed.source, indexed.job, {text_item("indexed words")}, Json::object()); }},
        {"an import", [&] { return store->enqueue_source(new_id(), "new.txt", "h3", "/x", "document", new_id()); }},
    };
    int outside_rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connection outside = raw();
        ASSERT_TRUE(outside.execute("BEGIN IMMEDIATE").ok());
        ASSERT_TRUE(outside
                        .execute("INSERT INTO sources(id,title,hash,path,kind,status) VALUES('outside-" +
                                 std::to_string(++outside_rows) + "','o','o','o','document','deleted')")
                        .ok());
        auto running = std::async(std::launch::async, c.change);
        // Time for the change to reach its first write while the other
        // connection holds the lock (it then waits, or before the mend,
        // failed at once); the outcome is checked whatever the timing.
        (void)running.wait_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(outside.execute("COMMIT").ok());
        Status done = running.get();
        EXPECT_TRUE(done.ok()) << done.error().message();
    }
    EXPECT_EQ(source_status(doomed.source), "deleted");
    EXPECT_EQ(raw_count("SELECT count(*) FROM evidence WHERE source_id='" + doomed.source + "'"), 0);
    EXPECT_EQ(source_status(indexed.source), "ready");
    EXPECT_EQ(job_status(indexed.job), "ready");
    EXPECT_EQ(raw_count("SELECT count(*) FROM sources WHERE title='new.txt'"), 1);
    EXPECT_EQ(raw_count("SELECT count(*) FROM sources WHERE id LIKE 'outside-%'"), outside_rows);
}

}  // namespace
}  // namespace tavrinel
