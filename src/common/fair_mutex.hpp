// A mutex that goes to its waiters in the order they asked for it: a thread
// that asks while another holds it goes before every thread that asks later.
// The store's lock is held for a whole search, a hundred milliseconds or more
// on a large collection; with a plain mutex the thread that unlocks or the
// next search can take it again at once, and a source listing that waits
// meanwhile can be overtaken search after search. Searches ask for it the
// yielding way, behind every thread that asks the plain way, so that with
// several clients searching a listing or a status change waits for the one
// search that holds it, not for every search queued before it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavrinel {

class FairMutex {
public:
    void lock();
    // Waits also for every thread that asks with lock() before this one has
    // the mutex; among themselves yielding threads go in the order they asked.
    void lock_yielding();
    void unlock();
    // Threads that wait for it now (for tests that need a waiter in place).
    std::uint64_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    bool held_ = false;
    // Tickets taken and served, of each way of asking.
    std::uint64_t next_ = 0, served_ = 0;
    std::uint64_t next_yielding_ = 0, served_yielding_ = 0;
};

}  // namespace tavrinel
