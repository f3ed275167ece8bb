// Store operations run on threads of their own: while the store is held, the
// routes that need no store are still answered on the one thread that serves
// connections, and the requests that wait for the store complete once it is
// released, in the order they asked, with the answers they would have had.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "common/uuid.hpp"
#include "recording_client.hpp"
#include "routes/routes.hpp"
#include "store/store.hpp"
#include "web_assets.hpp"

namespace tavrinel {

// Holds the store's lock as a long operation would, and sees who waits for it.
struct StoreTestPeer {
    static auto hold(Store& store) { return store.session(); }
    static std::uint64_t waiting(Store& store) { return store.mutex_.waiting(); }
};

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A liveness bound, far beyond what any answer here needs.
constexpr auto kPatience = 60s;

struct Answer {
    HttpResponse response;
    std::string streamed;
};

class StoreCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavrinel-store-calls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "sources");
        auto store = Store::open(root_ / "tavrinel.sqlite");
        ASSERT_TRUE(store.ok()) << store.error().message();
        state_ = std::make_shared<AppState>();
        state_->data_dir = root_;
        state_->data_dir_resolved = fs::canonical(root_);
        state_->store = *store;
        state_->token = std::string(64, 'c');
        state_->ui_port = 4242;
        state_->executor = io_.get_executor();
        state_->blocking = &blocking_;
        state_->store_threads = &store_threads_;
        router_ = build_ui_router(state_);
        // One thread serves every request: were a store call to block it,
        // nothing else would be answered.
        io_thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        work_.reset();
        io_thread_.join();
        store_threads_.join();
        blocking_.join();
        router_.reset();
        state_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string queued_source(const std::string& title) {
        const std::string id = new_id();
        EXPECT_TRUE(state_->store->enqueue_source(id, title, new_id(), "/nowhere", "text", new_id()).ok());
        return id;
    }

    std::future<Answer> request(http::verb method, std::string target) {
        auto task = [this, method, target]() -> asio::awaitable<Answer> {
            HttpHeader header;
            header.method(method);
            header.target(target);
            header.set(http::field::host, "127.0.0.1:4242");
            header.set(http::field::authorization, "Bearer " + state_->token);
            test_support::NoBody body;
            test_support::RecordingClient client;
            HttpResponse response = co_await router_->serve(header, body, &client);
            auto pieces = co_await client.pieces();
            co_return Answer{std::move(response), test_support::joined(pieces)};
        };
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

    // Waits for `count` requests to be queued at the store's lock.
    bool waiting_for_store(std::uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (StoreTestPeer::waiting(*state_->store) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    static bool answered(std::future<Answer>& future) { return future.wait_for(kPatience) == std::future_status::ready; }

    static std::vector<std::string> listed_ids(const Answer& answer) {
        std::vector<std::string> ids;
        for (const Json& entry : Json::parse(answer.response.body())) ids.push_back(entry["id"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    fs::path root_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    asio::thread_pool blocking_{2};
    asio::thread_pool store_threads_{4};
    std::shared_ptr<AppState> state_;
    std::shared_ptr<const Router> router_;
    std::thread io_thread_;
};

TEST_F(StoreCallsTest, RoutesWithoutTheStoreAnswerWhileItIsHeldAndWaitersFollowInOrder) {
    const std::string kept = queued_source("kept.txt");
    const std::string removed = queued_source("removed.txt");

    std::optional<std::future<Answer>> first_listing, deletion, second_listing;
    {
        auto held = StoreTestPeer::hold(*state_->store);
        ASSERT_TRUE(held.ok());
        // Each waits at the lock before the next asks.
        first_listing = request(http::verb::get, "/api/sources");
        ASSERT_TRUE(waiting_for_store(1));
        deletion = request(http::verb::delete_, "/api/sources/" + removed);
        ASSERT_TRUE(waiting_for_store(2));
        second_listing = request(http::verb::get, "/api/sources");
        ASSERT_TRUE(waiting_for_store(3));

        auto health = request(http::verb::get, "/health");
        ASSERT_TRUE(answered(health)) << "/health waited for the store";
        EXPECT_EQ(http::status::ok, health.get().response.result());
        auto image = request(http::verb::get, "/brand.png");
        ASSERT_TRUE(answered(image)) << "/brand.png waited for the store";
        Answer asset = image.get();
        EXPECT_EQ(http::status::ok, asset.response.result());
        // In the answer or streamed after it, as the route sends it.
        EXPECT_EQ(web_assets::brand_png(), asset.response.body() + asset.streamed);

        // Still waiting: nothing reached the store meanwhile.
        EXPECT_EQ(std::future_status::timeout, first_listing->wait_for(0s));
        EXPECT_EQ(3u, StoreTestPeer::waiting(*state_->store));
    }

    ASSERT_TRUE(answered(*first_listing));
    ASSERT_TRUE(answered(*deletion));
    ASSERT_TRUE(answered(*second_listing));
    const Answer before = first_listing->get();
    const Answer deleted = deletion->get();
    const Answer after = second_listing->get();
    EXPECT_EQ(http::status::ok, before.response.result());
    std::vector<std::string> both{kept, removed};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, listed_ids(before));
    EXPECT_EQ(http::status::ok, deleted.response.result()) << deleted.response.body();
    EXPECT_EQ(Json({{"deleted", removed}, {"original_user_file_deleted", false}}),
              Json::parse(deleted.response.body()));
    EXPECT_EQ((std::vector<std::string>{kept}), listed_ids(after));
}

}  // namespace
}  // namespace tavrinel
