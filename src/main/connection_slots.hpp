// How many connections one listener keeps open at once.
//
// Every connection takes a slot when it is accepted and gives it back when it
// ends. A connection is idle while it waits for a request's header (a fresh
// connection, or a kept-alive one between requests) and busy from a complete
// header until its answer is sent. When all slots are taken, a new connection
// displaces the connection that has been idle longest; when none is idle, the
// new connection is refused. So a flood of idle or slow connections can never
// use up the process's descriptors, while requests in progress are never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrinel {

// The most connections a listener keeps for a process that may open
// `descriptor_limit` files: room is left for the database, the worker
// processes' pipes and the files of uploads and media answers, and each
// connection counts for two descriptors (its socket and a file it streams).
std::size_t connection_limit_for(std::uint64_t descriptor_limit);

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // Ends one connection that has been displaced; called with the slots' lock
    // held, so it must be quick and must not take a slot or give one back.
    using Displace = std::function<void()>;

    class Ticket;

    explicit ConnectionSlots(std::size_t limit);

    // A slot for a new (idle) connection, displacing the connection idle
    // longest when all are taken; nothing when every connection is busy.
    std::optional<Ticket> admit(Displace displace);

    std::size_t limit() const { return limit_; }
    // Connections holding a slot now.
    std::size_t taken() const;

private:
    struct Entry {
        Displace displace;
        bool displaced = false;
        bool idle = true;
        std::list<Entry*>::iterator idle_position;
    };

    void set_idle(Entry& entry, bool idle);
    void release(Entry& entry);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
    // Idle connections, the one idle longest first.
    std::list<Entry*> idle_;
};

// One connection's slot, given back when the ticket is dropped. A connection
// must drop its ticket before it closes its socket, so that a displacement
// never reaches a descriptor that has been reused.
class ConnectionSlots::Ticket {
public:
    Ticket(std::shared_ptr<ConnectionSlots> slots, std::unique_ptr<Entry> entry);
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();

    // Waiting for a request's header: may be displaced from now on.
    void idle();
    // A complete header has come: kept until the answer is sent.
    void busy();

private:
    std::shared_ptr<ConnectionSlots> slots_;
    std::unique_ptr<Entry> entry_;
};

}  // namespace tavrinel
