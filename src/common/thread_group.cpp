/*
 * Starts threads through a replaceable starter and turns a thrown refusal into an Error. The group
 * owns the stop callback and its threads. A failed start, move assignment and destruction all go
 * through stop_and_join, which calls stop before joining.
 */
#include "common/thread_group.hpp"

#include <exception>
#include <string>
#include <utility>

namespace tavrinel {

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

Result<ThreadGroup> ThreadGroup::start(std::size_t count, const std::function<void()>& body,
                                       std::function<void()> stop, std::string_view what,
                                       const ThreadStarter& starter) {
    ThreadGroup group;
    group.stop_ = std::move(stop);
    group.threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string reason;
        try {
            group.threads_.push_back(starter(body));
            continue;
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
            reason = "unknown failure";
        }
        // The threads already started return once stopped; only then may they be joined.
        group.stop_and_join();
        std::string message = "cannot start thread ";
        // The count is one-based: failing on the third of four threads reads "cannot start thread
        // 3 of 4".
        message.append(std::to_string(i + 1)).append(" of ").append(std::to_string(count));
        message.append(" for ").append(what).append(": ").append(reason);
        return Error(std::move(message));
    }
    return group;
}

ThreadGroup& ThreadGroup::operator=(ThreadGroup&& other) noexcept {
    if (this != &other) {
        // The threads held here are stopped and joined before being replaced, because destroying a
        // joinable std::thread terminates the program.
        stop_and_join();
        stop_ = std::move(other.stop_);
        threads_ = std::move(other.threads_);
    }
    return *this;
}

ThreadGroup::~ThreadGroup() { stop_and_join(); }

void ThreadGroup::stop_and_join() {
    // An empty group returns at once, so a second call or a moved-from group never calls stop.
    if (threads_.empty()) return;
    if (stop_) stop_();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

}  // namespace tavrinel
