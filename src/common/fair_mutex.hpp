// A mutex that goes to its waiters in the order they asked for it: a thread
// that asks while another holds it goes before every thread that asks later.
// The store's lock is held for a whole search, a few hundred milliseconds on a
// large collection; with a plain mutex the thread that unlocks or the next
// search can take it again at once, and a source listing that waits meanwhile
// can be overtaken search after search.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavrinel {

class FairMutex {
public:
    void lock();
    void unlock();
    // Threads that wait for it now (for tests that need a waiter in place).
    std::uint64_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;     // the ticket the next caller takes
    std::uint64_t serving_ = 0;  // the ticket whose holder may run
};

}  // namespace tavrinel
