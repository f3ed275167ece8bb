// Builds the store's in-memory search copy in the background and orders the
// searches around it: a search that arrives while the copy is being built
// waits for it without holding a thread or the store's lock, and searches
// reach the store one after another, so that no other route waits behind a
// queue of them. A build that fails leaves the SQL search answering; it is
// logged once and tried again after a delay that grows.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async_mutex.hpp"
#include "common/error.hpp"

namespace tavrinel {

struct AppState;

class SearchCopyBuilder {
public:
    using Clock = std::chrono::steady_clock;

    // The wait before the first retry; each failure in a row doubles it.
    static constexpr Clock::duration kFirstRetry = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestRetry = std::chrono::minutes(5);

    // Starts a build on the blocking pool unless one is running, a copy is in
    // place, or the last build failed and its retry is not due yet.
    void start(const std::shared_ptr<AppState>& app);

    // A search's turn at the store: granted once any build in progress has
    // ended and every search that asked before has had its turn.
    boost::asio::awaitable<AsyncMutex::Guard> turn();

    // Failed builds in a row (0 after a success).
    std::size_t failures() const;

private:
    boost::asio::awaitable<void> build(std::shared_ptr<AppState> app, std::optional<AsyncMutex::Guard> gate);
    // Records the outcome; returns the wait before the next try after a failure.
    std::optional<Clock::duration> finished(const Status& built);

    // Held by a running build and by each search while it runs in the store.
    AsyncMutex gate_;
    mutable std::mutex mutex_;
    bool building_ = false;
    std::size_t failures_ = 0;
    std::optional<Clock::time_point> retry_at_;
    // The failure last logged: the same failure again is not logged again.
    std::string logged_;
};

}  // namespace tavrinel
