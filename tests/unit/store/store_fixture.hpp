// A store on a fresh temporary database, and small builders for the tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "store/connection.hpp"
#include "store/extracted.hpp"
#include "store/store.hpp"

namespace tavrinel {

// Creates a uniquely named folder under the system temp path when constructed and removes it with
// everything in it when destroyed, so each fixture instance starts from an empty directory; a
// failed mkdtemp throws, so no test can run against a folder that does not exist.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing six X characters in place, so it needs a writable buffer
        // that ends in exactly those characters; pattern.data() is that buffer, and the rewritten
        // string becomes the path.
        std::string pattern = (std::filesystem::temp_directory_path() / "tvl-store-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // Removal errors land in an error code instead of throwing, because an exception escaping
        // a destructor during unwinding would end the whole test run.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A unit vector: cos(angle) along axis 0 and the rest along `axis`. Its dot
// product with the axis-0 query is (within rounding) `similarity`.
inline std::vector<float> unit_vector(double similarity, std::size_t axis = 1) {
    // Example: similarity 0.6 on axis 1 gives v[0] = 0.6 and v[1] = sqrt(1 - 0.36) = 0.8, so the
    // norm is 1 and the dot product with axis_query is 0.6; every other component stays 0.
    std::vector<float> v(EMBEDDING_DIM, 0.0f);
    v[0] = static_cast<float>(similarity);
    if (axis != 0) v[axis] = static_cast<float>(std::sqrt(1.0 - similarity * similarity));
    return v;
}

// With axis 0 the sqrt branch is skipped, so this is (1, 0, 0, ...), the query that every
// unit_vector similarity is measured against.
inline std::vector<float> axis_query() { return unit_vector(1.0, 0); }

// The default vector unit_vector(0.0) has its whole length on axis 1, so its cosine against
// axis_query is 0 unless a test passes its own vector.
inline Extracted text_item(std::string text, std::vector<float> vector = unit_vector(0.0)) {
    Extracted e;
    e.kind = "text";
    e.text = std::move(text);
    e.vector = std::move(vector);
    return e;
}

class StoreTest : public ::testing::Test {
protected:
    // Each test gets a new store on a file inside its own TempDir; the ASSERT returns from SetUp
    // on failure, so the test body never uses an unset store.
    void SetUp() override {
        auto opened = Store::open(db_path());
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        store = *opened;
    }

    std::filesystem::path db_path() const { return dir.path() / "tavrinel.sqlite"; }

    // A second connection to the same file, to look at or bend what is stored.
    Connection raw() {
        // This is EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
        // functions that return void.
        auto conn = Connection::open(db_path().string());
        EXPECT_TRUE(conn.ok());
        return std::move(conn).value();
    }
    void raw_exec(const std::string& sql) {
        Connection conn = raw();
        auto done = conn.execute_batch(sql);
        ASSERT_TRUE(done.ok()) << done.error().message();
    }
    // Reads column 0 of the first row as a 64-bit integer, so the SQL must produce at least one
    // row, as a COUNT(*) always does.
    std::int64_t raw_count(const std::string& sql) {
        Connection conn = raw();
        auto stmt = conn.prepare(sql);
        EXPECT_TRUE(stmt.ok()) << stmt.error().message();
        EXPECT_TRUE(stmt->step_row().ok());
        return *stmt->column_int64(0);
    }
    std::string raw_text(const std::string& sql) {
        Connection conn = raw();
        auto stmt = conn.prepare(sql);
        EXPECT_TRUE(stmt.ok()) << stmt.error().message();
        EXPECT_TRUE(stmt->step_row().ok());
        auto value = stmt->column_optional_text(0);
        // A NULL column and a failed read both come back as the text "<null>", so a test can
        // compare a missing value with an ordinary string.
        return value.ok() && *value ? **value : "<null>";
    }

    struct Ids {
        std::string source;
        std::string job;
    };
    Ids enqueue(const std::string& title = "file.txt", const std::string& hash = "h",
                const std::string& kind = "document") {
        // Two fresh ids; the stored path is built from them as /data/sources/<source id>/<title>.
        Ids ids{new_id(), new_id()};
        auto done = store->enqueue_source(ids.source, title, hash, "/data/sources/" + ids.source + "/" + title,
                                          kind, ids.job);
        EXPECT_TRUE(done.ok()) << done.error().message();
        return ids;
    }
    Ids ready_source(std::vector<Extracted> items, const std::string& title = "file.txt") {
        // Passes a new id as the hash, so repeated calls never share a hash; commit_ingestion then
        // stores the items with an empty JSON object as the last argument.
        Ids ids = enqueue(title, new_id());
        auto done = store->commit_ingestion(ids.source, ids.job, std::move(items), Json::object());
        EXPECT_TRUE(done.ok()) << done.error().message();
        return ids;
    }
    std::string source_status(const std::string& id) {
        // The id is placed inside single quotes directly in the SQL text.
        return raw_text("SELECT status FROM sources WHERE id='" + id + "'");
    }
    std::string job_status(const std::string& id) {
        return raw_text("SELECT status FROM jobs WHERE id='" + id + "'");
    }
    std::string job_error(const std::string& id) { return raw_text("SELECT error FROM jobs WHERE id='" + id + "'"); }

    // Members are destroyed in reverse order of declaration, so store is released before dir
    // removes the folder that holds the database file.
    TempDir dir;
    std::shared_ptr<Store> store;
};

using Hits = Result<std::vector<SearchHit>>;

// Comparing the raw 64-bit patterns makes equality exact: 0.0 and -0.0 differ, while two NaNs with
// the same bits compare equal.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Equal results: both fail with one message, or the same hits in the same
// order with every field equal and score and cosine equal to the bit.
inline void expect_same(const Hits& copy, const Hits& reference) {
    // On a mismatch, the message printed is the error from whichever side failed.
    ASSERT_EQ(copy.ok(), reference.ok()) << (copy.ok() ? reference.error().message() : copy.error().message());
    if (!copy.ok()) {
        EXPECT_EQ(copy.error().message(), reference.error().message());
        return;
    }
    ASSERT_EQ(copy->size(), reference->size());
    for (std::size_t i = 0; i < copy->size(); ++i) {
        const SearchHit& a = copy->at(i);
        const SearchHit& b = reference->at(i);
        // Labels each failure below with the index of the hit, so a difference deep in the list
        // can be located.
        SCOPED_TRACE("hit " + std::to_string(i));
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(bits(a.score), bits(b.score));
        // ASSERT here stops the loop before *a.cosine is read when only one side has a value.
        ASSERT_EQ(a.cosine.has_value(), b.cosine.has_value());
        if (a.cosine) {
            EXPECT_EQ(bits(*a.cosine), bits(*b.cosine));
        }
        EXPECT_EQ(a.source_id, b.source_id);
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.page, b.page);
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.artifact, b.artifact);
    }
}

}  // namespace tavrinel
