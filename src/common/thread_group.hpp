// Threads started together, where a thread the system refuses (EAGAIN under a
// limit on the account's tasks) is a failure to report, never a hang: the
// threads already running are told to stop and joined before the failure is
// returned. Boost's thread_pool joins the threads it did start while they
// still wait for work that never ends, so its constructor never returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace tavrinel {

// Starts one thread running `body`; throws (std::system_error) when the system
// refuses it, as std::thread does. Tests stand in a refusal of their own.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
std::thread start_thread(std::function<void()> body);

class ThreadGroup {
public:
    ThreadGroup() = default;

    // Starts `count` threads running `body`, which must return once `stop`
    // has been called. If a thread cannot be started, `stop` is called, the
    // threads already started are joined, and the failure reads "cannot start
    // thread N of COUNT for WHAT: " and the system's reason.
    static Result<ThreadGroup> start(std::size_t count, const std::function<void()>& body,
                                     std::function<void()> stop, std::string_view what,
                                     const ThreadStarter& starter = start_thread);

    ThreadGroup(ThreadGroup&& other) noexcept = default;
    ThreadGroup& operator=(ThreadGroup&& other) noexcept;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    // Stops and joins the threads.
    ~ThreadGroup();

    // Calls `stop` and waits until every thread has returned; nothing once done.
    void stop_and_join();

    std::size_t size() const { return threads_.size(); }

private:
    std::function<void()> stop_;
    std::vector<std::thread> threads_;
};

}  // namespace tavrinel
