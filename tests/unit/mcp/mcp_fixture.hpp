// A small ready collection in a temporary data directory, and a way to run one
// coroutine to its end, for the tool and front-end tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "common/uuid.hpp"
#include "store/extracted.hpp"
#include "store/store.hpp"
#include "run_to_end.hpp"

namespace tavrinel::testing_mcp {

namespace fs = std::filesystem;

using test_support::run_to_end;

// Builds a one-hot vector of EMBEDDING_DIM floats with 1 at axis. Axis must be below EMBEDDING_DIM
// because v[axis] is unchecked, and items built on the same axis have identical vectors.
inline std::vector<float> axis_vector(std::size_t axis) {
    std::vector<float> v(EMBEDDING_DIM, 0.0f);
    v[axis] = 1.0f;
    return v;
}

class McpStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern string becomes the path of
        // the created directory.
        std::string pattern = (fs::temp_directory_path() / "tvl-mcp-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "sources");
        // The database lives inside the temporary directory, so TearDown's removal deletes it as
        // well.
        auto store = Store::open(dir_ / "tavrinel.sqlite");
        ASSERT_TRUE(store.ok()) << store.error().message();
        state_ = std::make_shared<AppState>();
        state_->data_dir = dir_;
        // fs::canonical resolves links and needs the path to exist, which mkdtemp has just
        // ensured.
        state_->data_dir_resolved = fs::canonical(dir_);
        state_->store = *store;
        // The state holds raw pointers to the fixture's pools, so state_ must go before they do;
        // it is declared after them and reset first in TearDown.
        state_->blocking = &blocking_;
        state_->store_threads = &store_threads_;
    }
    void TearDown() override {
        // Dropping the state first releases the store before its files are deleted; removal errors
        // are ignored so cleanup never fails a test.
        state_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A file in the source's evidence folder holding `size` bytes of `fill`.
    std::string artifact_file(const std::string& source_id, const std::string& name, std::size_t size,
                              char fill = 'x') {
        fs::path folder = dir_ / "sources" / source_id / "evidence";
        fs::create_directories(folder);
        fs::path file = folder / name;
        std::ofstream(file, std::ios::binary) << std::string(size, fill);
        return file.string();
    }

    // Adds a ready source holding `items`; returns its id.
    std::string ready_source(const std::string& title, std::vector<Extracted> items) {
        std::string source_id = new_id();
        std::string job_id = new_id();
        // The three store calls run in this order under one job id: enqueue, mark processing,
        // commit. A failing step is reported but does not stop the test.
        EXPECT_TRUE(state_->store->enqueue_source(source_id, title, new_id(), "/nowhere", "text", job_id).ok());
        EXPECT_TRUE(state_->store->mark_processing(source_id, job_id).ok());
        for (auto& item : items) {
            // An artifact starting with "@" names a file to create: "@frame.jpg" becomes a 16-byte
            // file evidence/frame.jpg under the source, and any other value is kept as given.
            if (item.artifact && item.artifact->rfind("@", 0) == 0) {
                item.artifact = artifact_file(source_id, item.artifact->substr(1), 16);
            }
        }
        auto committed = state_->store->commit_ingestion(source_id, job_id, std::move(items), Json::object());
        EXPECT_TRUE(committed.ok()) << committed.error().message();
        return source_id;
    }

    static Extracted item(std::string kind, std::string text, std::optional<double> start = std::nullopt,
                          std::optional<std::string> artifact = std::nullopt, std::size_t axis = 1) {
        Extracted e;
        e.kind = std::move(kind);
        e.text = std::move(text);
        e.start = start;
        // A timed item spans one second, so start 3.0 gives end 4.0; an untimed item leaves both
        // unset.
        if (start) e.end = *start + 1.0;
        e.artifact = std::move(artifact);
        e.vector = axis_vector(axis);
        return e;
    }

    boost::asio::thread_pool blocking_{2};
    boost::asio::thread_pool store_threads_{2};
    fs::path dir_;
    std::shared_ptr<AppState> state_;
};

}  // namespace tavrinel::testing_mcp
