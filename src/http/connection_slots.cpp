#include "http/connection_slots.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "http/body_rate.hpp"

namespace tavrinel {

namespace {

// Descriptors kept free of connections: the database with its journal files,
// up to 17 worker processes with three pipes each, the blocking pool's files,
// the runtime's own (epoll, timers), outbound requests and peer look-ups.
constexpr std::uint64_t kReservedDescriptors = 256;
// A connection's socket, and the media file it streams or the upload it stages.
constexpr std::uint64_t kDescriptorsPerConnection = 2;
// The UI listener and the MCP listener share the descriptors.
constexpr std::uint64_t kListeners = 2;
// Far more than one person's browser and assistants open, and small enough
// that a full listener stays cheap in memory.
constexpr std::uint64_t kMostConnections = 4096;
// Even a process held to very few descriptors serves a browser's connections.
constexpr std::uint64_t kFewestConnections = 16;

}  // namespace

std::size_t connection_limit_for(std::uint64_t descriptor_limit) {
    const std::uint64_t spare = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
    const std::uint64_t fitting = spare / (kDescriptorsPerConnection * kListeners);
    return static_cast<std::size_t>(std::clamp(fitting, kFewestConnections, kMostConnections));
}

ConnectionSlots::ConnectionSlots(std::size_t limit, Now now)
    : limit_(std::max<std::size_t>(limit, 1)), now_(std::move(now)) {}

std::optional<ConnectionSlots::Ticket> ConnectionSlots::admit(Displace displace) {
    auto entry = std::make_unique<Entry>();
    entry->displace = std::move(displace);
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    if (taken_ == limit_) {
        Entry* victim = candidate(now);
        if (!victim) return std::nullopt;
        // The displaced connection's slot passes to the new one at once; its
        // own ticket then gives nothing back.
        leave_queue(*victim);
        victim->displaced = true;
        victim->displace();
    } else {
        ++taken_;
        most_taken_ = std::max(most_taken_, taken_);
    }
    enqueue(*entry, Wait::request, now);
    return Ticket(shared_from_this(), std::move(entry));
}

std::size_t ConnectionSlots::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

bool ConnectionSlots::burst_ended() {
    std::lock_guard lock(mutex_);
    if (most_taken_ < kBurst || taken_ > most_taken_ / 8) return false;
    most_taken_ = taken_;
    return true;
}

ConnectionSlots::Entry* ConnectionSlots::candidate(Clock::time_point now) const {
    Entry* best = nullptr;
    Clock::time_point best_since;
    if (!requests_.empty()) std::tie(best_since, best) = *requests_.begin();
    if (!peers_.empty()) {
        const auto& [since, stalled] = *peers_.begin();
        if (now - since >= kStalledAfter && (!best || since < best_since)) best = stalled;
    }
    return best;
}

void ConnectionSlots::enqueue(Entry& entry, Wait wait, Clock::time_point since) {
    entry.wait = wait;
    if (wait == Wait::request) entry.position = requests_.emplace(since, &entry);
    if (wait == Wait::peer) entry.position = peers_.emplace(since, &entry);
}

void ConnectionSlots::leave_queue(Entry& entry) {
    if (entry.wait == Wait::request) requests_.erase(entry.position);
    if (entry.wait == Wait::peer) peers_.erase(entry.position);
    entry.wait = Wait::engine;
}

void ConnectionSlots::set_wait(Entry& entry, Wait wait, const BodyProgress* body) {
    std::lock_guard lock(mutex_);
    // A connection keeps its place while it goes on waiting for a request; a
    // transfer takes a new one each time it moves.
    if (entry.displaced || (entry.wait == wait && wait == Wait::request)) return;
    Clock::time_point since = now_();
    if (body) {
        // A body counts as without progress from the moment the bytes it has
        // brought stopped covering its time at the minimum rate, so that it
        // becomes displaceable kStalledAfter later, however often it moves.
        const auto earned = std::chrono::duration_cast<Clock::duration>(earned_by(body->received));
        const Clock::duration credit = std::max<Clock::duration>(Clock::duration::zero(), earned - kStalledAfter);
        since = std::min(since, body->started + credit);
    }
    leave_queue(entry);
    enqueue(entry, wait, since);
}

void ConnectionSlots::release(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.displaced) return;
    leave_queue(entry);
    --taken_;
}

ConnectionSlots::Ticket::Ticket(std::shared_ptr<ConnectionSlots> slots, std::unique_ptr<Entry> entry)
    : slots_(std::move(slots)), entry_(std::move(entry)) {}

ConnectionSlots::Ticket& ConnectionSlots::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        if (entry_) slots_->release(*entry_);
        slots_ = std::move(other.slots_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

ConnectionSlots::Ticket::~Ticket() {
    if (entry_) slots_->release(*entry_);
}

void ConnectionSlots::Ticket::set(Wait wait, const BodyProgress* body) {
    if (entry_) slots_->set_wait(*entry_, wait, body);
}

void ConnectionSlots::Ticket::awaiting_request() { set(Wait::request); }
void ConnectionSlots::Ticket::awaiting_peer() { set(Wait::peer); }
void ConnectionSlots::Ticket::awaiting_body(Clock::time_point started, std::uint64_t received) {
    const BodyProgress body{started, received};
    set(Wait::peer, &body);
}
void ConnectionSlots::Ticket::working() { set(Wait::engine); }

}  // namespace tavrinel
