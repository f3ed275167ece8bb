// How many connections one listener keeps open at once, and which one goes
// when a new one needs room.
//
// Every connection takes a slot when it is accepted and gives it back when it
// ends. At any moment a connection either waits for a request's header (a fresh
// connection, or a kept-alive one between requests), or waits for its peer in
// the middle of a transfer (body bytes still to come, answer bytes not yet
// taken), or is being worked on by the engine (a handler runs). When all slots
// are taken, a new connection displaces the one that has gone longest without
// progress: one waiting for a header counts from when it began to wait, one in
// a transfer from the last moment its transfer moved, and a request body that
// has come more slowly than the minimum rate (body_rate.hpp) from the moment
// it fell behind. A transfer that has moved within kStalledAfter (a body: and
// keeps up with the rate) is moving and is never displaced, nor is a
// connection the engine works on; when nothing else is left the newcomer is
// refused. So neither a flood of silent connections, nor bodies that trickle
// in, nor answers that nobody reads can hold the listener, while requests that
// make progress are never cut.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // A transfer that has moved within this long is still moving.
    static constexpr Clock::duration kStalledAfter = std::chrono::seconds(1);

    // Ends one connection that has been displaced; called with the slots' lock
    // held, so it must be quick and must not take a slot or give one back.
    using Displace = std::function<void()>;

    class Ticket;

    // `now` stands in for the clock in tests.
    explicit ConnectionSlots(std::size_t limit, Now now = Clock::now);

    // A slot for a new connection, which waits for its first request; when all
    // are taken, the slot of the connection displaced to make room; nothing
    // when no connection may be displaced.
    std::optional<Ticket> admit(Displace displace);

    std::size_t limit() const { return limit_; }
    // Connections holding a slot now.
    std::size_t taken() const;

    // At least this many connections at once make a burst.
    static constexpr std::size_t kBurst = 256;
    // True once a burst has ended: at least kBurst connections were held at
    // once since this last answered true, and an eighth of that or fewer are
    // held now. The memory the burst used can then go back to the system.
    bool burst_ended();

private:
    enum class Wait { request, peer, engine };

    struct Entry;
    // Connections by the moment from which they count as without progress.
    using Queue = std::multimap<Clock::time_point, Entry*>;

    struct Entry {
        Displace displace;
        bool displaced = false;
        Wait wait = Wait::request;
        Queue::iterator position;
    };

    // How far a request's body has come.
    struct BodyProgress {
        Clock::time_point started;
        std::uint64_t received = 0;
    };

    void set_wait(Entry& entry, Wait wait, const BodyProgress* body = nullptr);
    void enqueue(Entry& entry, Wait wait, Clock::time_point since);
    void leave_queue(Entry& entry);
    void release(Entry& entry);
    // The connection to displace, or null.
    Entry* candidate(Clock::time_point now) const;

    const std::size_t limit_;
    const Now now_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
    // The most connections held at once since burst_ended last answered true.
    std::size_t most_taken_ = 0;
    // Connections that may be displaced: those waiting for a request, by when
    // they began to wait, and those whose transfer waits for the peer, by when
    // it last moved (or its body fell behind).
    Queue requests_;
    Queue peers_;
};

// One connection's slot, given back when the ticket is dropped. The connection
// tells it what it waits for as it goes.
class ConnectionSlots::Ticket {
public:
    // No slot: the connection of a listener that does not bound them.
    Ticket() = default;
    Ticket(std::shared_ptr<ConnectionSlots> slots, std::unique_ptr<Entry> entry);
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();

    // Waiting for a request's header: may be displaced from now on.
    void awaiting_request();
    // The transfer of a request's body or of its answer waits for the peer; it
    // has just moved (call again after every step). May be displaced once it
    // has not moved for kStalledAfter.
    void awaiting_peer();
    // A request's body waits for the peer: it began to be read at `started`
    // and `received` of its bytes have come. May be displaced once it has not
    // moved for kStalledAfter, or once it has come for kStalledAfter at an
    // average below the minimum rate.
    void awaiting_body(Clock::time_point started, std::uint64_t received);
    // The engine works on the request: kept until it waits again.
    void working();

private:
    void set(Wait wait, const BodyProgress* body = nullptr);

    std::shared_ptr<ConnectionSlots> slots_;
    std::unique_ptr<Entry> entry_;
};

}  // namespace tavrinel
