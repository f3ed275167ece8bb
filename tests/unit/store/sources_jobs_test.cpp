/*
 * Exercises the store's bookkeeping of sources and their ingestion jobs: enqueueing, listing,
 * status changes through processing, commit, failure, deletion and restart recovery, lookup by
 * hash, pending counts and media lookup. Most tests drive a scenario through the store's methods
 * and then read the state back, either through the store or directly through the fixture's raw SQL
 * helpers. The deletion tests also check that a source's evidence rows and keyword index rows
 * disappear, including rows another program wrote into the index, with and without the in-memory
 * search copy. Table-driven cases enqueue a fresh source each time, so one case cannot affect the
 * next.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <set>

#include "store_fixture.hpp"

namespace tavrinel {
namespace {

using SourcesJobs = StoreTest;

TEST_F(SourcesJobs, EnqueuedSourceIsListedQueuedWithItsJob) {
    Ids ids = enqueue("notes.pdf", "abc", "document");
    // A freshly enqueued source is listed as queued, with empty coverage, no segments and exactly
    // seven fields.
    Json sources = *store->source_list();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["id"], ids.source);
    EXPECT_EQ(sources[0]["title"], "notes.pdf");
    EXPECT_EQ(sources[0]["kind"], "document");
    EXPECT_EQ(sources[0]["status"], "queued");
    EXPECT_EQ(sources[0]["coverage"], Json::object());
    EXPECT_EQ(sources[0]["segments"], 0);
    EXPECT_EQ(sources[0]["created"].get<std::string>().size(), 19u);  // 2024-01-31 13:45:07
    EXPECT_EQ(sources[0].size(), 7u);

    // The job row carries the source title and a null error until something fails it.
    Json jobs = *store->recent_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], (Json{{"id", ids.job}, {"source_id", ids.source}, {"status", "queued"},
                             {"error", nullptr}, {"title", "notes.pdf"}}));
}

TEST_F(SourcesJobs, EnqueueWithAnExistingIdLeavesNoRow) {
    Ids first = enqueue();
    // Same job id, new source: the job insert fails after the source insert ran.
    auto again = store->enqueue_source(new_id(), "t", "h", "p", "document", first.job);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message().find("UNIQUE constraint failed"), std::string::npos);
    // One row of each remains, so the failed enqueue also undid its source insert: the two inserts
    // succeed or fail together.
    EXPECT_EQ(raw_count("SELECT count(*) FROM sources"), 1);
    EXPECT_EQ(raw_count("SELECT count(*) FROM jobs"), 1);
}

// Each row: the steps an ingestion goes through, and the resulting states.
TEST_F(SourcesJobs, StatusMachine) {
    using Step = std::function<void(Store&, const Ids&)>;
    // Each step checks its own success, so a case also fails if any call in its sequence returns
    // an error.
    Step mark = [](Store& t, const Ids& i) { EXPECT_TRUE(t.mark_processing(i.source, i.job).ok()); };
    Step fail = [](Store& t, const Ids& i) { EXPECT_TRUE(t.fail_job(i.source, i.job, "worker crashed").ok()); };
    Step del = [](Store& t, const Ids& i) { EXPECT_TRUE(t.delete_source(i.source).ok()); };
    Step commit = [](Store& t, const Ids& i) {
        auto done = t.commit_ingestion(i.source, i.job, {text_item("words")}, Json::object());
        EXPECT_TRUE(done.ok()) << done.error().message();
    };
    // Committing to a deleted source is refused with this exact message, whether the source was
    // deleted while queued or while processing.
    Step refused_commit = [](Store& t, const Ids& i) {
        auto done = t.commit_ingestion(i.source, i.job, {text_item("words")}, Json::object());
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), "Source was deleted during indexing");
    };
    Step restart = [](Store& t, const Ids&) { EXPECT_TRUE(t.fail_interrupted_jobs().ok()); };
    const std::string restarted = "Service restarted during ingestion. Re-import this source.";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string source, job, error;
    };
    // An expected error of <null> marks a case where no error was recorded. A commit after a
    // failure still makes both ready. A deleted source leaves its job cancelled even when later
    // steps mark, commit or fail it. Restart recovery fails only queued and processing jobs and
    // leaves every other state and error as it was.
    const Case cases[] = {
        {"queued", {}, "queued", "queued", "<null>"},
        {"processing", {mark}, "processing", "processing", "<null>"},
        {"ready", {mark, commit}, "ready", "ready", "<null>"},
        {"failed", {mark, fail}, "failed", "failed", "worker crashed"},
        {"commit after a failure", {mark, fail, commit}, "ready", "ready", "<null>"},
        {"deleted while queued", {del, mark, refused_commit, fail}, "deleted", "cancelled", "<null>"},
        {"deleted while processing", {mark, del, refused_commit, fail}, "deleted", "cancelled", "<null>"},
        {"deleted when ready", {mark, commit, del, mark}, "deleted", "cancelled", "<null>"},
        {"restart while queued", {restart}, "failed", "failed", restarted},
        {"restart while processing", {mark, restart}, "failed", "failed", restarted},
        {"restart leaves ready", {mark, commit, restart}, "ready", "ready", "<null>"},
        {"restart leaves failed", {mark, fail, restart}, "failed", "failed", "worker crashed"},
        {"restart leaves deleted", {del, restart}, "deleted", "cancelled", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hash per case keeps each case's source apart from the others.
        Ids ids = enqueue("f.txt", new_id());
        for (const Step& step : c.steps) step(*store, ids);
        EXPECT_EQ(source_status(ids.source), c.source);
        EXPECT_EQ(job_status(ids.job), c.job);
        EXPECT_EQ(job_error(ids.job), c.error);
    }
}

TEST_F(SourcesJobs, RestartRecoveryNamesExactlyTheSourcesItFailed) {
    Ids queued = enqueue("a.txt", new_id());
    Ids processing = enqueue("b.txt", new_id());
    ASSERT_TRUE(store->mark_processing(processing.source, processing.job).ok());
    Ids ready = ready_source({text_item("kept")});
    Ids failed = enqueue("c.txt", new_id());
    ASSERT_TRUE(store->fail_job(failed.source, failed.job, "worker crashed").ok());
    Ids deleted = enqueue("d.txt", new_id());
    ASSERT_TRUE(store->delete_source(deleted.source).ok());

    // There is one source per state, and only the queued and processing ones count as interrupted
    // work.
    auto recovered = store->fail_interrupted_jobs();
    ASSERT_TRUE(recovered.ok()) << recovered.error().message();
    EXPECT_EQ(std::set<std::string>(recovered->begin(), recovered->end()),
              (std::set<std::string>{queued.source, processing.source}));
    // The size check catches duplicates, which the set comparison would hide.
    EXPECT_EQ(recovered->size(), 2u);
    // A second run finds nothing left to fail.
    EXPECT_TRUE(store->fail_interrupted_jobs()->empty());
}

TEST_F(SourcesJobs, DeleteIsAtomicAgainstCommitAndRemovesEverything) {
    // Two items share one artifact path and one item has none, so the delete must return each
    // artifact path once.
    Extracted with_art = text_item("alpha picture");
    with_art.artifact = "/data/sources/x/frame-1.jpg";
    Extracted same_art = text_item("alpha again");
    same_art.artifact = "/data/sources/x/frame-1.jpg";
    Extracted other_art = text_item("alpha audio");
    other_art.artifact = "/data/sources/x/clip-2.wav";
    Ids ids = ready_source({with_art, same_art, text_item("alpha plain"), other_art}, "movie.mp4");
    Ids kept = ready_source({text_item("alpha elsewhere")});

    // Delete returns the files to remove: first the stored source file, built from /data/sources/,
    // the source id and its title, then each distinct artifact path in no fixed order.
    auto paths = store->delete_source(ids.source);
    ASSERT_TRUE(paths.ok()) << paths.error().message();
    ASSERT_EQ(paths->size(), 3u);
    EXPECT_EQ(paths->at(0), "/data/sources/" + ids.source + "/movie.mp4");
    EXPECT_EQ(std::set<std::string>(paths->begin() + 1, paths->end()),
              (std::set<std::string>{"/data/sources/x/frame-1.jpg", "/data/sources/x/clip-2.wav"}));

    // The evidence and keyword rows are gone, coverage is reset to an empty object, the source
    // drops out of the list, and search finds only the other source.
    EXPECT_EQ(raw_count("SELECT count(*) FROM evidence WHERE source_id='" + ids.source + "'"), 0);
    EXPECT_EQ(raw_count("SELECT count(*) FROM evidence_fts"), 1);  // only the other source's row
    EXPECT_EQ(raw_text("SELECT coverage FROM sources WHERE id='" + ids.source + "'"), "{}");
    Json sources = *store->source_list();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["id"], kept.source);
    auto hits = store->hybrid_search("alpha", std::nullopt, std::nullopt, std::nullopt, 20);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->at(0).source_id, kept.source);

    // Deleting again, or deleting what never existed, succeeds with nothing to remove.
    EXPECT_TRUE(store->delete_source(ids.source)->empty());
    // A repeated delete and a delete of an unknown id both succeed and return no paths.
    EXPECT_TRUE(store->delete_source("no-such-source")->empty());
}

// With the search copy in place the delete reads only the stretch of the
// keyword index that holds the source's rows, instead of every row. It
// removes exactly the rows that reading every row would: each row whose id
// equals one of the source's evidence ids as SQLite compares them (two rows
// for one item, a blob id equal to a blob evidence id) and nothing else (rows
// of other sources or of no item, an integer id beside a text evidence id of
// the same digits, an id in other letter case, a NULL id), whether the copy
// is there or not, whichever handle committed the source, and whatever other
// programs wrote into the index.
TEST_F(SourcesJobs, DeleteRemovesTheKeywordRowsThatAScanOfTheIndexWould) {
    // A second handle on the same database lets a case commit a source without going through the
    // store under test.
    auto other = Store::open(db_path());
    ASSERT_TRUE(other.ok());
    // Reads keyword rows as rowid, quoted id and text; quote() shows the id's storage type, so a
    // text id and an integer id with the same digits stay distinct in the set.
    auto rows = [&](const std::string& where) {
        Connection conn = raw();
        auto stmt = conn.prepare("SELECT rowid,quote(id),text FROM evidence_fts" + where);
        EXPECT_TRUE(stmt.ok()) << stmt.error().message();
        std::set<std::string> out;
        while (*stmt->step())
            out.insert(std::to_string(*stmt->column_int64(0)) + " " + *stmt->column_text(1) + " " + *stmt->column_text(2));
        return out;
    };
    // Rows another program writes beside the source's own.
    auto write_odd_rows = [&](const std::string& source) {
        // first is an item of the source being deleted; elsewhere comes from the kept source that
        // each case adds.
        const std::string first = raw_text("SELECT id FROM evidence WHERE source_id='" + source + "' LIMIT 1");
        const std::string elsewhere = raw_text("SELECT id FROM evidence WHERE source_id!='" + source + "' LIMIT 1");
        std::string upper = first;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto evidence = [&](const std::string& id_literal) {
            return "INSERT INTO evidence VALUES(" + id_literal + ",'" + source +
                   "','text','alpha odd',NULL,NULL,NULL,NULL,zeroblob(3072),'r');";
        };
        auto keyword_row = [](const std::string& id_literal) {
            return "INSERT INTO evidence_fts(id,text) VALUES(" + id_literal + ",'alpha odd');";
        };
        // Six digits, so also a blob literal.
        const std::string digits = std::to_string(100000 + std::hash<std::string>{}(source) % 900000);
        // The scan removes three of these rows: the second row of the first item, the text digits
        // that match the text-digit item, and the blob that matches the blob item. The other
        // source's row, the row of no item, the integer digits, the blob with an extra byte, the
        // upper-case id and the NULL id all stay. With the three items that makes six.
        raw_exec(keyword_row("'" + first + "'") + keyword_row("'" + elsewhere + "'") + keyword_row("'" + new_id() + "'") +
                 evidence("'" + digits + "'") + keyword_row(digits) + keyword_row("'" + digits + "'") +
                 evidence("x'" + digits + "'") + keyword_row("x'" + digits + "'") + keyword_row("x'" + digits + "00'") +
                 keyword_row("'" + upper + "'") + keyword_row("NULL") + evidence("'" + new_id() + "'"));
    };
    // As many rows as items, one of them where the copy cannot place it: a
    // second row of the first item, then a blob item and its row after it.
    auto write_rows_as_many_as_items = [&](const std::string& source) {
        // Leaves five rows to go: the three items' rows, a second row of the first item, and the
        // blob item's row.
        const std::string first = raw_text("SELECT id FROM evidence WHERE source_id='" + source + "' LIMIT 1");
        const std::string blob = "x'" + std::to_string(100000 + std::hash<std::string>{}(source) % 900000) + "'";
        raw_exec("INSERT INTO evidence_fts(id,text) VALUES('" + first + "','alpha odd');" +
                 "INSERT INTO evidence VALUES(" + blob + ",'" + source +
                 "','text','alpha odd',NULL,NULL,NULL,NULL,zeroblob(3072),'r');" +
                 "INSERT INTO evidence_fts(id,text) VALUES(" + blob + ",'alpha odd');");
    };
    enum class Odd { none, rows, as_many_as_items };
    struct Case {
        const char* label;
        bool copy;
        bool committed_elsewhere;
        Odd odd;
        size_t rows_to_go;
    };
    // Cases without the copy come first, because once built the copy stays installed for the rest
    // of the loop.
    const Case cases[] = {
        {"no copy, with rows another program wrote", false, false, Odd::rows, 6},
        {"no copy, the engine's rows only", false, false, Odd::none, 3},
        {"copy, the engine's rows only", true, false, Odd::none, 3},
        {"copy, the source committed by another handle just before", true, true, Odd::none, 3},
        {"copy, with rows another program wrote", true, false, Odd::rows, 6},
        {"copy, with as many rows as items but one it cannot place", true, false, Odd::as_many_as_items, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.copy && !store->search_copy_stats().installed) {
            ASSERT_TRUE(store->build_search_copy().ok());
        }
        // Each case adds a kept source, so a row of another source always exists and must survive.
        ready_source({text_item("alpha kept")});
        std::vector<Extracted> items = {text_item("alpha one"), text_item("alpha two"), text_item("alpha three")};
        std::string gone;
        if (c.committed_elsewhere) {
            std::string job = new_id();
            gone = new_id();
            // The source is enqueued and committed entirely through the other handle.
            ASSERT_TRUE((*other)->enqueue_source(gone, "g.txt", new_id(), "/g", "document", job).ok());
            ASSERT_TRUE((*other)->commit_ingestion(gone, job, std::move(items), Json::object()).ok());
        } else {
            gone = ready_source(std::move(items)).source;
        }
        if (c.odd == Odd::rows) write_odd_rows(gone);
        if (c.odd == Odd::as_many_as_items) write_rows_as_many_as_items(gone);

        // What reading every row deletes: its own condition, before the delete.
        const std::set<std::string> scanned = rows(" WHERE id IN (SELECT id FROM evidence WHERE source_id='" + gone + "')");
        // The three items, and with the odd rows a second row of one, the digits as text and the blob.
        EXPECT_EQ(scanned.size(), c.rows_to_go);
        // The expected state is every row from before the delete minus the rows the scan condition
        // matches; the delete must leave exactly that set.
        const std::set<std::string> before = rows("");
        std::set<std::string> expected;
        std::set_difference(before.begin(), before.end(), scanned.begin(), scanned.end(),
                            std::inserter(expected, expected.end()));
        ASSERT_TRUE(store->delete_source(gone).ok());
        EXPECT_EQ(rows(""), expected);
    }
}

TEST_F(SourcesJobs, FindSourceByHashSeesOnlyLiveSources) {
    struct Case {
        const char* name;
        std::function<void(const Ids&)> step;
        bool found;
    };
    // Queued, processing and ready sources are found by their hash; failed and deleted ones are
    // not.
    const Case cases[] = {
        {"queued", [](const Ids&) {}, true},
        {"processing", [&](const Ids& i) { ASSERT_TRUE(store->mark_processing(i.source, i.job).ok()); }, true},
        {"ready", [&](const Ids& i) { ASSERT_TRUE(store->commit_ingestion(i.source, i.job, {text_item("x")}, nullptr).ok()); }, true},
        {"failed", [&](const Ids& i) { ASSERT_TRUE(store->fail_job(i.source, i.job, "e").ok()); }, false},
        {"deleted", [&](const Ids& i) { ASSERT_TRUE(store->delete_source(i.source).ok()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hash = new_id();
        Ids ids = enqueue("f", hash);
        c.step(ids);
        auto found = store->find_source_by_hash(hash);
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found->has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(**found, ids.source);
        }
    }
    // An unknown hash yields an empty optional, not an error.
    EXPECT_FALSE(store->find_source_by_hash("unknown")->has_value());
}

TEST_F(SourcesJobs, PendingCountCoversEveryJobBeyondTheRecentList) {
    std::vector<Ids> all;
    // Forty sources give more jobs than the recent list returns.
    for (int i = 0; i < 40; ++i) all.push_back(enqueue("f" + std::to_string(i), new_id()));
    // Processing jobs still count as pending.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->mark_processing(all[i].source, all[i].job).ok());
    ASSERT_TRUE(store->commit_ingestion(all[3].source, all[3].job, {text_item("x")}, nullptr).ok());
    ASSERT_TRUE(store->fail_job(all[4].source, all[4].job, "e").ok());
    ASSERT_TRUE(store->delete_source(all[5].source).ok());
    EXPECT_EQ(*store->pending_job_count(), 37);  // 40 minus ready, failed and cancelled
    // recent_jobs stops at 30 while the pending count still covers all 37.
    EXPECT_EQ(store->recent_jobs()->size(), 30u);
    EXPECT_EQ(store->source_list()->size(), 39u);  // every source but the deleted one
}

TEST_F(SourcesJobs, ListsAreNewestFirst) {
    Ids old_one = enqueue("old");
    Ids new_one = enqueue("new");
    // Back-dating the first source and job gives them distinct, earlier created times, so the
    // newest-first order does not depend on how ties are broken.
    raw_exec("UPDATE sources SET created='2020-01-01 00:00:00' WHERE id='" + old_one.source + "';"
             "UPDATE jobs SET created='2020-01-01 00:00:00' WHERE id='" + old_one.job + "';");
    Json sources = *store->source_list();
    Json jobs = *store->recent_jobs();
    ASSERT_EQ(sources.size(), 2u);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(sources[0]["id"], new_one.source);
    EXPECT_EQ(sources[1]["created"], "2020-01-01 00:00:00");
    EXPECT_EQ(jobs[0]["id"], new_one.job);
}

TEST_F(SourcesJobs, CoverageIsListedParsed) {
    struct Case {
        std::string stored;
        Json listed;
    };
    // Stored coverage is parsed as JSON: any valid value, including null and arrays, is listed as
    // it is, while unparsable text and the empty string are listed as an empty object.
    const Case cases[] = {
        {"{\"pages\":3,\"ocr\":true}", Json{{"pages", 3}, {"ocr", true}}},
        {"null", nullptr},
        {"[1,2]", Json::array({1, 2})},
        {"{not json", Json::object()},
        {"", Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Ids ids = enqueue("f", new_id());
        Connection conn = raw();
        // The coverage text is written through a raw connection with bound parameters, bypassing
        // the store's own writes.
        auto stmt = conn.prepare("UPDATE sources SET coverage=? WHERE id=?");
        ASSERT_TRUE(stmt->bind_text(1, std::string_view(c.stored)).ok());
        ASSERT_TRUE(stmt->bind_text(2, std::string_view(ids.source)).ok());
        ASSERT_TRUE(stmt->run().ok());
        Json listed;
        Json sources = *store->source_list();
        // Picks this case's source out of the list, since sources from earlier cases remain.
        for (const Json& s : sources)
            if (s["id"] == ids.source) listed = s["coverage"];
        EXPECT_EQ(listed, c.listed);
    }
}

TEST_F(SourcesJobs, SourceMediaOnlyForReadySources) {
    Ids ids = enqueue("talk.mp3", "h", "audio");
    // Before commit the source is not ready, so the lookup fails with no rows instead of returning
    // media.
    auto pending = store->source_media(ids.source);
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().message(), "Query returned no rows");
    ASSERT_TRUE(store->commit_ingestion(ids.source, ids.job, {text_item("x")}, nullptr).ok());
    auto media = store->source_media(ids.source);
    ASSERT_TRUE(media.ok());
    // The media path is built from /data/sources/, the source id and the title.
    EXPECT_EQ(media->path, "/data/sources/" + ids.source + "/talk.mp3");
    EXPECT_EQ(media->kind, "audio");
    EXPECT_EQ(media->title, "talk.mp3");
}

}  // namespace
}  // namespace tavrinel
