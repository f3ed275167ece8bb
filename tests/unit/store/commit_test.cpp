#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "store/embedding_check.hpp"
#include "store_fixture.hpp"

namespace tavrinel {
namespace {

using Commit = StoreTest;

// The size of the write-ahead log beside `db`; 0 when there is none.
std::uintmax_t log_bytes(const std::filesystem::path& db) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(db.string() + "-wal", ec);
    return ec ? std::uintmax_t(0) : bytes;
}

// Checkpoints run after the commit has returned: waits (up to a generous
// deadline, not a timing check) for their effect.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// A vector whose single-precision length is `length`: one non-zero value.
std::vector<float> of_length(float length) {
    std::vector<float> v(EMBEDDING_DIM, 0.0f);
    v[5] = length;
    return v;
}

TEST(EmbeddingCheck, Edges) {
    std::vector<float> spread(EMBEDDING_DIM, static_cast<float>(1.0 / std::sqrt(768.0)));
    std::vector<float> nan = of_length(1.0f), inf = of_length(1.0f);
    nan[3] = std::numeric_limits<float>::quiet_NaN();
    inf[700] = std::numeric_limits<float>::infinity();
    std::vector<float> overflowing(EMBEDDING_DIM, 0.0f);
    overflowing[0] = 3e38f;
    overflowing[1] = -3e38f;
    struct Case {
        const char* name;
        std::vector<float> vector;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"unit", of_length(1.0f), nullptr},
        {"spread over all values", spread, nullptr},
        {"length 1.009", of_length(1.009f), nullptr},
        {"length 0.991", of_length(0.991f), nullptr},
        {"length 1.011", of_length(1.011f), kEmbeddingNotNormalized},
        {"length 0.989", of_length(0.989f), kEmbeddingNotNormalized},
        {"all zero", std::vector<float>(EMBEDDING_DIM, 0.0f), kEmbeddingNotNormalized},
        {"squares overflow", overflowing, kEmbeddingNotNormalized},
        {"767 values", std::vector<float>(767, 0.0f), kInvalidEmbedding},
        {"769 values", std::vector<float>(769, 0.0f), kInvalidEmbedding},
        {"empty", {}, kInvalidEmbedding},
        {"NaN", nan, kInvalidEmbedding},
        {"infinity", inf, kInvalidEmbedding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status checked = check_embedding(c.vector);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked.ok()) << checked.error().message();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().message(), c.error);
        }
    }
}

TEST(EmbeddingCheck, SumOfSquaresRoundsAtEveryStepInOrder) {
    // 1 + 2^-24 rounds back to 1 in single precision at each step, so summing
    // 2^-12 squared after 1 adds nothing; another order or a wider sum would.
    std::vector<float> v(EMBEDDING_DIM, std::ldexp(1.0f, -12));
    v[0] = 1.0f;
    EXPECT_EQ(sum_of_squares(v), 1.0f);
}

TEST(VectorToBlob, LittleEndianSinglePrecisionInOrder) {
    std::vector<std::uint8_t> blob = vector_to_blob(std::vector<float>{1.0f, -2.5f});
    EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
    EXPECT_EQ(vector_to_blob(std::vector<float>(EMBEDDING_DIM, 0.5f)).size(), 3072u);
}

TEST_F(Commit, StoresItemsCoverageAndReadyStatus) {
    Ids ids = enqueue("scan.pdf");
    Extracted page = text_item("quarterly revenue grew", of_length(1.0f));
    page.kind = "ocr";
    page.page = 4;
    page.artifact = "/data/sources/x/page-4.png";
    Extracted clip = text_item("", of_length(1.0f));
    clip.kind = "audio";
    clip.start = 1.25;
    clip.end = 0.5;  // stored as given: no order check
    Json coverage = {{"pages", 12}, {"ocr", true}};
    ASSERT_TRUE(store->commit_ingestion(ids.source, ids.job, {page, clip}, coverage).ok());

    Json listed = store->source_list()->at(0);
    EXPECT_EQ(listed["status"], "ready");
    EXPECT_EQ(listed["segments"], 2);
    EXPECT_EQ(listed["coverage"], coverage);
    EXPECT_EQ(raw_text("SELECT coverage FROM sources"), "{\"ocr\":true,\"pages\":12}");
    EXPECT_EQ(store->recent_jobs()->at(0)["status"], "ready");
    EXPECT_EQ(raw_count("SELECT count(*) FROM evidence_fts"), 2);
    EXPECT_EQ(raw_count("SELECT count(*) FROM evidence WHERE revision='914f7f89142e33e77833254d9c9b90c3cef7303b' AND length(vector)=3072 AND length(id)=36"), 2);

    auto rows = *store->source_evidence(ids.source);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].kind, "audio");
    EXPECT_EQ(rows[0].start, 1.25);
    EXPECT_EQ(rows[0].end, 0.5);
    EXPECT_EQ(rows[1].page, 4);
    EXPECT_EQ(rows[1].artifact, "/data/sources/x/page-4.png");

    auto hits = store->hybrid_search("revenue", std::nullopt, std::nullopt, std::nullopt, 12);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->at(0).text, "quarterly revenue grew");
}

TEST_F(Commit, NullCoverageIsStoredAsNull) {
    Ids ids = enqueue();
    ASSERT_TRUE(store->commit_ingestion(ids.source, ids.job, {text_item("x")}, nullptr).ok());
    EXPECT_EQ(raw_text("SELECT coverage FROM sources"), "null");
    EXPECT_TRUE(store->source_list()->at(0)["coverage"].is_null());
}

TEST_F(Commit, RefusalsLeaveNothingStored) {
    std::vector<float> bad(EMBEDDING_DIM, 0.0f);
    struct Case {
        const char* name;
        bool known_source;
        bool deleted;
        std::vector<Extracted> items;
        const char* message;
    };
    const Case cases[] = {
        {"no items", true, false, {}, "No searchable evidence was extracted"},
        {"unknown source", false, false, {text_item("a")}, "Query returned no rows"},
        {"deleted source", true, true, {text_item("a")}, "Source was deleted during indexing"},
        {"second of three not normalized", true, false, {text_item("a"), text_item("b", bad), text_item("c")},
         "Embedding is not normalized"},
        {"second of three of wrong shape", true, false,
         {text_item("a"), text_item("b", std::vector<float>(767, 0.0f)), text_item("c", bad)},
         "Invalid embedding shape or values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ids ids = enqueue("f", new_id());
        ASSERT_TRUE(store->mark_processing(ids.source, ids.job).ok());
        if (c.deleted) {
            ASSERT_TRUE(store->delete_source(ids.source).ok());
        }
        std::string source = c.known_source ? ids.source : new_id();
        Status done = store->commit_ingestion(source, ids.job, c.items, {{"pages", 1}});
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().message(), c.message);
        EXPECT_EQ(source_status(ids.source), c.deleted ? "deleted" : "processing");
        EXPECT_EQ(job_status(ids.job), c.deleted ? "cancelled" : "processing");
        EXPECT_EQ(raw_count("SELECT count(*) FROM evidence"), 0);
        EXPECT_EQ(raw_count("SELECT count(*) FROM evidence_fts"), 0);
        EXPECT_EQ(raw_text("SELECT coverage FROM sources WHERE id='" + ids.source + "'"), "{}");
    }
}

// The store checkpoints the write-ahead log itself, on a thread of its own,
// once a commit leaves 1,000 pages or more in it: the pages reach the
// database file, and once every page is there the log is emptied. Commits
// that follow each other without a pause never leave the checkpoint a moment
// to finish: a large one that finds the log past its room waits for the
// checkpoint first, so the log stays within its room and a commit.
TEST_F(Commit, CheckpointsKeepTheLogWithinItsRoom) {
    auto items_of = [](int n, int source) {
        std::vector<Extracted> items;
        for (int i = 0; i < n; ++i) items.push_back(text_item("bulk " + std::to_string(source) + " item " + std::to_string(i)));
        return items;
    };
    auto wal = [&] { return log_bytes(db_path()); };

    ready_source(items_of(1200, 0));
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(db_path()) > 1200u * EMBEDDING_BLOB_BYTES; }));
    EXPECT_TRUE(eventually([&] { return wal() == 0; })) << wal();

    // Back to back: every source's items are made before the first commit.
    constexpr int kSources = 30;
    constexpr int kItems = 1500;
    std::vector<Ids> sources;
    std::vector<std::vector<Extracted>> batches;
    for (int i = 1; i <= kSources; ++i) {
        sources.push_back(enqueue("bulk.txt", new_id()));
        batches.push_back(items_of(kItems, i));
    }
    std::uintmax_t largest = 0;
    for (int i = 0; i < kSources; ++i) {
        ASSERT_TRUE(store->commit_ingestion(sources[i].source, sources[i].job, std::move(batches[i]), Json::object()).ok());
        largest = std::max(largest, wal());
    }
    // Each commit of 1,500 items writes about 7 MB of log; all of them, 210 MB.
    const std::uintmax_t room = WalCheckpoints::kRoomBytes;
    EXPECT_LT(largest, room + 24u * 1024 * 1024);
    EXPECT_GT(largest, 4u * 1024 * 1024);  // what was measured was the log
    // Once commits pause, the log goes.
    EXPECT_TRUE(eventually([&] { return wal() == 0; })) << wal();
    EXPECT_EQ(raw_count("SELECT count(*) FROM evidence"), 1200 + kSources * kItems);
}

// A reader of the database file holds the checkpoint up, so it cannot empty
// the log when the commit makes it due; it is tried again and empties the
// log once the reader has gone, with no commit after it.
TEST_F(Commit, ALogAReaderHeldIsEmptiedOnceTheReaderEnds) {
    auto wal = [&] { return log_bytes(db_path()); };
    Connection reader = raw();
    ASSERT_TRUE(reader.execute("BEGIN").ok());
    ASSERT_TRUE(reader.execute("SELECT count(*) FROM sources").ok());
    std::vector<Extracted> items;
    for (int i = 0; i < 1200; ++i) items.push_back(text_item("held item " + std::to_string(i)));
    ready_source(std::move(items));
    ASSERT_GT(wal(), 1200u * EMBEDDING_BLOB_BYTES);
    ASSERT_TRUE(reader.execute("COMMIT").ok());
    EXPECT_TRUE(eventually([&] { return wal() == 0; })) << wal();
    EXPECT_EQ(raw_count("SELECT count(*) FROM evidence"), 1200);
}

}  // namespace
}  // namespace tavrinel
