// A counting semaphore for coroutines on Asio: waiters are served strictly in the
// order in which they asked, and a waiter that is cancelled leaves the queue
// without taking a permit with it. A permit is an RAII value: dropping it (or
// calling release()) hands it to the first waiter, or back to the count.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tavrinel {

namespace detail {
class SemaphoreState;
}

// One permit of an AsyncSemaphore (or the lock of an AsyncMutex). Move-only; an
// empty permit (default-constructed, moved from, or released) holds nothing.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    // Gives the permit back now; the permit is empty afterwards.
    void release();
    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class detail::SemaphoreState;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
};

namespace detail {

// A queued acquisition, type-erased so the queue lives in one place.
class SemaphoreWaiter {
public:
    virtual ~SemaphoreWaiter() = default;
    // Completes the waiting operation on its own executor (never inline).
    virtual void complete(boost::system::error_code ec, SemaphorePermit permit) = 0;
};

class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
public:
    explicit SemaphoreState(std::size_t permits) : available_(permits) {}

    std::uint64_t next_id();
    // Grants at once when a permit is free (and so nobody waits), else queues.
    void enqueue(std::uint64_t id, std::unique_ptr<SemaphoreWaiter> waiter);
    std::optional<SemaphorePermit> try_acquire();
    void release();
    // Removes the waiter if it is still queued and completes it as aborted.
    void cancel(std::uint64_t id);
    std::size_t available() const;
    std::size_t waiting() const;

private:
    struct Entry {
        std::uint64_t id;
        std::unique_ptr<SemaphoreWaiter> waiter;
    };
    mutable std::mutex mutex_;
    std::size_t available_;
    std::uint64_t next_id_ = 0;
    std::deque<Entry> waiters_;
};

template <class Handler>
class SemaphoreWaiterImpl final : public SemaphoreWaiter {
public:
    explicit SemaphoreWaiterImpl(Handler handler)
        : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
          handler_(std::move(handler)) {}

    void complete(boost::system::error_code ec, SemaphorePermit permit) override {
        auto executor = work_.get_executor();
        boost::asio::post(executor, [handler = std::move(handler_), ec, permit = std::move(permit)]() mutable {
            // The slot belongs to the waiting operation; clear it on the waiter's own
            // executor before the waiter can start its next operation.
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(ec, std::move(permit));
        });
        work_.reset();
    }

private:
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
    Handler handler_;
};

struct SemaphoreCancel {
    // Spelled out: the slot builds it with parentheses, which clang 14 (the
    // fuzz build's compiler) does not accept for an aggregate.
    SemaphoreCancel(std::weak_ptr<SemaphoreState> s, std::uint64_t i) : state(std::move(s)), id(i) {}
    std::weak_ptr<SemaphoreState> state;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type) const {
        if (auto s = state.lock()) s->cancel(id);
    }
};

}  // namespace detail

class AsyncSemaphore {
public:
    using Permit = SemaphorePermit;

    explicit AsyncSemaphore(std::size_t permits);

    // Waits for a permit, first come, first served. Throws the usual Asio
    // cancellation error when the waiting coroutine is cancelled.
    boost::asio::awaitable<Permit> acquire();
    std::optional<Permit> try_acquire();

    // The same wait for any completion token: signature void(error_code, Permit).
    template <class CompletionToken>
    auto async_acquire(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Permit)>(
            [](auto handler, std::shared_ptr<detail::SemaphoreState> state) {
                using H = decltype(handler);
                const std::uint64_t id = state->next_id();
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) slot.template emplace<detail::SemaphoreCancel>(state, id);
                state->enqueue(id, std::make_unique<detail::SemaphoreWaiterImpl<H>>(std::move(handler)));
            },
            token, state_);
    }

    std::size_t available() const { return state_->available(); }
    std::size_t waiting() const { return state_->waiting(); }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tavrinel
