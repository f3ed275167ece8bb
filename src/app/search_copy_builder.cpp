#include "app/search_copy_builder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "app/app_state.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "store/store.hpp"

namespace tavrinel {

namespace asio = boost::asio;

void SearchCopyBuilder::start(const std::shared_ptr<AppState>& app) {
    // A state with nowhere to run the build (no pool or no executor) keeps the SQL search.
    if (app->blocking == nullptr || !app->executor) return;
    std::optional<AsyncMutex::Guard> gate;
    {
        std::lock_guard lock(mutex_);
        if (building_ || (retry_at_ && Clock::now() < *retry_at_)) return;
        // False while a copy is in place (or another caller builds one).
        if (!app->store->claim_search_copy_build()) return;
        building_ = true;
        // Taken here, not when the build task first runs, so that a search
        // asking for its turn right after this call already waits for the build.
        gate = gate_.try_lock();
    }
    asio::co_spawn(app->executor, build(app, std::move(gate)), asio::detached);
}

asio::awaitable<AsyncMutex::Guard> SearchCopyBuilder::turn() { return gate_.lock(); }

std::size_t SearchCopyBuilder::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

asio::awaitable<void> SearchCopyBuilder::build(std::shared_ptr<AppState> app, std::optional<AsyncMutex::Guard> gate) {
    // Searches that hold their turn already (the gate was taken) go first.
    if (!gate) {
        AsyncMutex::Guard taken = co_await gate_.lock();
        gate = std::move(taken);
    }
    auto work = [store = app->store] { return store->build_search_copy(); };
    Status built = co_await run_blocking(*app->blocking, std::move(work));
    gate.reset();
    // A build stopped on purpose (the process is ending) is no failure.
    if (!built.ok() && app->store->search_copy_build_stopped()) co_return;
    std::optional<Clock::duration> retry = finished(built);
    if (!retry) co_return;

    // The retry must not keep the application state alive.
    std::weak_ptr<AppState> weak = app;
    asio::any_io_executor executor = app->executor;
    app.reset();
    asio::steady_timer timer(executor, *retry);
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    if (ec) co_return;
    if (std::shared_ptr<AppState> alive = weak.lock()) alive->search_copy_builder->start(alive);
}

std::optional<SearchCopyBuilder::Clock::duration> SearchCopyBuilder::finished(const Status& built) {
    std::lock_guard lock(mutex_);
    building_ = false;
    if (built.ok()) {
        failures_ = 0;
        retry_at_.reset();
        logged_.clear();
        return std::nullopt;
    }
    ++failures_;
    Clock::duration delay = kFirstRetry;
    for (std::size_t i = 1; i < failures_ && delay < kLongestRetry; ++i) delay *= 2;
    delay = std::min(delay, kLongestRetry);
    retry_at_ = Clock::now() + delay;
    const std::string& message = built.error().message();
    if (message != logged_) {
        log_warn("tavrinel::app", "Search copy could not be built; searches read the database meanwhile",
                 {{"error", message}});
        logged_ = message;
    }
    return delay;
}

}  // namespace tavrinel
