/*
 * Implements the permit, the shared state and the acquire path of the semaphore. Under its own
 * std::mutex, the state keeps the free count and a queue of waiters tagged with ids. release hands
 * a permit straight to the first waiter, so the count grows only when nobody waits. Waiters are
 * completed outside the mutex, and each permit keeps the state alive through a shared pointer. A
 * cancel finds its waiter by id and completes it as aborted with an empty permit.
 */
#include "common/async_semaphore.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tavrinel {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        // The permit held before is given back first, so assigning to a full permit does not lose
        // it.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
    // Moving state_ out empties the permit first, so a second release or the destructor does
    // nothing.
    if (auto state = std::move(state_)) state->release();
}

namespace detail {

std::uint64_t SemaphoreState::next_id() {
    std::lock_guard lock(mutex_);
    return next_id_++;
}

void SemaphoreState::enqueue(std::uint64_t id, std::unique_ptr<SemaphoreWaiter> waiter) {
    {
        std::lock_guard lock(mutex_);
        // A free permit means nobody is queued, so granting it here keeps arrival order.
        if (available_ == 0) {
            waiters_.push_back(Entry{id, std::move(waiter)});
            return;
        }
        --available_;
    }
    // Completed after the lock is dropped; complete posts the handler to the waiter's executor.
    waiter->complete({}, SemaphorePermit(shared_from_this()));
}

std::optional<SemaphorePermit> SemaphoreState::try_acquire() {
    std::lock_guard lock(mutex_);
    // A free permit implies an empty queue: release() hands permits to waiters first.
    if (available_ == 0) return std::nullopt;
    --available_;
    return SemaphorePermit(shared_from_this());
}

void SemaphoreState::release() {
    std::unique_ptr<SemaphoreWaiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        // The permit passes straight to the waiter without touching available_, so a try_acquire
        // arriving meanwhile cannot jump the queue.
        next = std::move(waiters_.front().waiter);
        waiters_.pop_front();
    }
    next->complete({}, SemaphorePermit(shared_from_this()));
}

void SemaphoreState::cancel(std::uint64_t id) {
    std::unique_ptr<SemaphoreWaiter> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Entry& e) { return e.id == id; });
        // Already granted: the permit is on its way to the waiter, which owns it now.
        if (it == waiters_.end()) return;
        gone = std::move(it->waiter);
        waiters_.erase(it);
    }
    // Completed outside the lock, as in release, with an empty permit.
    gone->complete(boost::asio::error::operation_aborted, SemaphorePermit());
}

std::size_t SemaphoreState::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t SemaphoreState::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace detail

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    // The common case completes without a trip through the executor.
    if (auto permit = state_->try_acquire()) co_return std::move(*permit);
    co_return co_await async_acquire(boost::asio::use_awaitable);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() { return state_->try_acquire(); }

}  // namespace tavrinel
