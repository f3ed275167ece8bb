#include "main/connection_slots.hpp"

#include <algorithm>
#include <utility>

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
// Other accounts reach only /health and the page's assets: a sixteenth of the
// slots is plenty for them and leaves the rest to the engine's own user.
constexpr std::size_t kOtherAccountsPart = 16;

}  // namespace

std::size_t connection_limit_for(std::uint64_t descriptor_limit) {
    const std::uint64_t spare = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
    const std::uint64_t fitting = spare / (kDescriptorsPerConnection * kListeners);
    return static_cast<std::size_t>(std::clamp(fitting, kFewestConnections, kMostConnections));
}

std::size_t other_account_share(std::size_t limit) { return std::max<std::size_t>(limit / kOtherAccountsPart, 1); }

ConnectionSlots::ConnectionSlots(std::size_t limit, std::size_t other_share, Now now)
    : limit_(std::max<std::size_t>(limit, 1)),
      other_share_(std::clamp<std::size_t>(other_share, 1, limit_)),
      now_(std::move(now)) {}

std::optional<ConnectionSlots::Ticket> ConnectionSlots::admit(Account account, Displace displace_entry) {
    auto entry = std::make_unique<Entry>();
    entry->account = account;
    entry->displace = std::move(displace_entry);
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    const bool other = account == Account::other;
    if (taken_ < limit_ && !(other && taken_by_others_ == other_share_)) {
        ++taken_;
        if (other) ++taken_by_others_;
    } else {
        // Other accounts' connections make room first; theirs never displace
        // the engine's user's.
        Entry* victim = candidate(others_, now);
        if (!victim && !other) victim = candidate(own_, now);
        if (!victim) return std::nullopt;
        displace(*victim, account);
    }
    entry->wait = Wait::request;
    entry->since = now;
    auto& requests = waiting_of(*entry).requests;
    requests.push_back(entry.get());
    entry->position = std::prev(requests.end());
    return Ticket(shared_from_this(), std::move(entry));
}

std::size_t ConnectionSlots::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t ConnectionSlots::taken_by_others() const {
    std::lock_guard lock(mutex_);
    return taken_by_others_;
}

ConnectionSlots::Entry* ConnectionSlots::candidate(Waiting& waiting, Clock::time_point now) const {
    Entry* best = waiting.requests.empty() ? nullptr : waiting.requests.front();
    if (!waiting.peers.empty()) {
        Entry* stalled = waiting.peers.front();
        if (now - stalled->since >= kStalledAfter && (!best || stalled->since < best->since)) best = stalled;
    }
    return best;
}

void ConnectionSlots::displace(Entry& victim, Account account) {
    leave_list(victim);
    victim.displaced = true;
    // The displaced connection's slot passes to the newcomer at once; its own
    // ticket then gives nothing back.
    if (victim.account == Account::other) --taken_by_others_;
    if (account == Account::other) ++taken_by_others_;
    victim.displace();
}

void ConnectionSlots::leave_list(Entry& entry) {
    if (entry.wait == Wait::request) waiting_of(entry).requests.erase(entry.position);
    if (entry.wait == Wait::peer) waiting_of(entry).peers.erase(entry.position);
    entry.wait = Wait::engine;
}

void ConnectionSlots::set_wait(Entry& entry, Wait wait) {
    std::lock_guard lock(mutex_);
    // A connection keeps its place while it goes on waiting for a request; a
    // transfer moves to the back each time it moves.
    if (entry.displaced || (entry.wait == wait && wait != Wait::peer)) return;
    leave_list(entry);
    entry.wait = wait;
    entry.since = now_();
    if (wait == Wait::engine) return;
    auto& list = wait == Wait::request ? waiting_of(entry).requests : waiting_of(entry).peers;
    list.push_back(&entry);
    entry.position = std::prev(list.end());
}

void ConnectionSlots::release(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.displaced) return;
    leave_list(entry);
    --taken_;
    if (entry.account == Account::other) --taken_by_others_;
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

void ConnectionSlots::Ticket::set(Wait wait) {
    if (entry_) slots_->set_wait(*entry_, wait);
}

void ConnectionSlots::Ticket::awaiting_request() { set(Wait::request); }
void ConnectionSlots::Ticket::awaiting_peer() { set(Wait::peer); }
void ConnectionSlots::Ticket::working() { set(Wait::engine); }

}  // namespace tavrinel
