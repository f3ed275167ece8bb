// A real application state over a temporary data directory: a real store, pools
// and query worker running the scriptable fixture worker, an io_context on a
// thread of its own (where ingestions run) and a blocking pool.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "common/body_stream.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "worker/worker.hpp"
#include "worker/worker_pool.hpp"

namespace tavrinel::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline const std::string kPython = "/usr/bin/python3";

inline fs::path fixture_worker() { return fs::path(TAVRINEL_SOURCE_DIR) / "tests/fixtures/service_worker.py"; }

// A body handed out from memory in pieces of a fixed size.
class MemoryBody : public BodyStream {
public:
    explicit MemoryBody(std::string data, std::size_t chunk = 64 * 1024) : data_(std::move(data)), chunk_(chunk) {}
    asio::awaitable<Result<std::string_view>> read_some() override {
        std::string_view piece = std::string_view(data_).substr(pos_, chunk_);
        pos_ += piece.size();
        co_return piece;
    }

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

// A multipart body whose one field holds `zeros` zero bytes, produced on the
// fly so that sizes of gigabytes cost no memory; it can fail after a number of
// bytes like a dropped connection.
class ZeroFieldBody : public BodyStream {
public:
    ZeroFieldBody(std::string head, std::uint64_t zeros, std::string tail, std::optional<std::uint64_t> fail_after = {})
        : head_(std::move(head)), zeros_(zeros), tail_(std::move(tail)), fail_after_(fail_after) {}
    asio::awaitable<Result<std::string_view>> read_some() override {
        static const std::string block(1 << 20, '\0');
        if (!head_sent_) {
            head_sent_ = true;
            co_return std::string_view(head_);
        }
        if (sent_ < zeros_) {
            if (fail_after_ && sent_ >= *fail_after_) co_return Error("connection reset by peer");
            std::uint64_t n = std::min<std::uint64_t>(block.size(), zeros_ - sent_);
            sent_ += n;
            co_return std::string_view(block).substr(0, n);
        }
        if (!tail_sent_) {
            tail_sent_ = true;
            co_return std::string_view(tail_);
        }
        co_return std::string_view();
    }

private:
    std::string head_;
    std::uint64_t zeros_;
    std::string tail_;
    std::optional<std::uint64_t> fail_after_;
    bool head_sent_ = false;
    bool tail_sent_ = false;
    std::uint64_t sent_ = 0;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline const std::string kBoundary = "----tavrinel-test-boundary";

// The head of a one-field upload body, up to where the data begins.
inline std::string upload_head(const std::optional<std::string>& file_name, const std::string& field = "file") {
    std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (file_name) head += "; filename=\"" + *file_name + "\"";
    return head + "\r\nContent-Type: application/octet-stream\r\n\r\n";
}
inline std::string upload_tail() { return "\r\n--" + kBoundary + "--\r\n"; }
inline std::string upload_body(const std::optional<std::string>& file_name, const std::string& content) {
    return upload_head(file_name) + content + upload_tail();
}

using test_support::LogCapture;

struct StateOptions {
    std::size_t light = 2;
    std::size_t heavy = 1;
    std::string python = kPython;
    // Reach the data directory through a symbolic link.
    bool linked_data_dir = false;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavrinel-app-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = fs::path(pattern);
        work_thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        state_.reset();
        work_.reset();
        io_.stop();
        work_thread_.join();
        blocking_.join();
        store_threads_.join();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::shared_ptr<AppState> make_state(StateOptions options = {}) {
        fs::path real = root_ / "data";
        fs::create_directories(real / "sources");
        auto state = std::make_shared<AppState>();
        if (options.linked_data_dir) {
            fs::create_directory_symlink(real, root_ / "link");
            state->data_dir = root_ / "link";
        } else {
            state->data_dir = real;
        }
        state->data_dir_resolved = fs::canonical(real);
        auto store = Store::open(real / "tavrinel.sqlite");
        EXPECT_TRUE(store.ok());
        state->store = *store;
        // The heavy pool runs the same worker under another name, which its
        // coverage reports, so a test can tell which pool extracted a source.
        fs::path heavy_script = root_ / "heavy_worker.py";
        if (!fs::exists(fs::symlink_status(heavy_script))) fs::create_symlink(fixture_worker(), heavy_script);
        state->light_pool = std::make_shared<WorkerPool>(options.light, options.python, fixture_worker());
        state->heavy_pool = std::make_shared<WorkerPool>(options.heavy, options.python, heavy_script);
        state->query_worker = std::make_shared<Worker>(options.python, fixture_worker());
        state->executor = io_.get_executor();
        state->blocking = &blocking_;
        state->store_threads = &store_threads_;
        state_ = state;
        return state;
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Waits (up to a generous deadline, not a timing check) for `done`.
    static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    // The source's entry of the source list (null when it is not listed).
    Json source_entry(const std::string& id) {
        auto list = state_->store->source_list();
        EXPECT_TRUE(list.ok());
        for (const Json& entry : *list)
            if (entry["id"] == id) return entry;
        return nullptr;
    }
    Json job_entry(const std::string& id) {
        auto list = state_->store->recent_jobs();
        EXPECT_TRUE(list.ok());
        for (const Json& entry : *list)
            if (entry["id"] == id) return entry;
        return nullptr;
    }
    // Waits until the job is "ready" or "failed" and returns its entry.
    Json finished_job(const std::string& job_id) {
        Json job;
        bool done = eventually([&] {
            job = job_entry(job_id);
            return job.is_object() && (job["status"] == "ready" || job["status"] == "failed");
        });
        EXPECT_TRUE(done) << job.dump();
        return job;
    }

    // The same through the source list, which holds every live source.
    Json finished_source(const std::string& source_id) {
        Json source;
        bool done = eventually([&] {
            source = source_entry(source_id);
            return source.is_object() && (source["status"] == "ready" || source["status"] == "failed");
        });
        EXPECT_TRUE(done) << source.dump();
        return source;
    }

    static std::vector<std::string> folder_names(const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
        return names;
    }

    fs::path root_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    asio::thread_pool blocking_{2};
    asio::thread_pool store_threads_{2};
    std::thread work_thread_;
    std::shared_ptr<AppState> state_;
};

}  // namespace tavrinel::test
