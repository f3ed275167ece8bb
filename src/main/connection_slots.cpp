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

}  // namespace

std::size_t connection_limit_for(std::uint64_t descriptor_limit) {
    const std::uint64_t spare = descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
    const std::uint64_t fitting = spare / (kDescriptorsPerConnection * kListeners);
    return static_cast<std::size_t>(std::clamp(fitting, kFewestConnections, kMostConnections));
}

ConnectionSlots::ConnectionSlots(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::optional<ConnectionSlots::Ticket> ConnectionSlots::admit(Displace displace) {
    auto entry = std::make_unique<Entry>();
    entry->displace = std::move(displace);
    std::lock_guard lock(mutex_);
    if (taken_ == limit_) {
        if (idle_.empty()) return std::nullopt;
        // The displaced connection's slot passes to the new one at once; its
        // own ticket then gives nothing back.
        Entry* oldest = idle_.front();
        idle_.pop_front();
        oldest->idle = false;
        oldest->displaced = true;
        oldest->displace();
    } else {
        ++taken_;
    }
    idle_.push_back(entry.get());
    entry->idle_position = std::prev(idle_.end());
    return Ticket(shared_from_this(), std::move(entry));
}

std::size_t ConnectionSlots::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

void ConnectionSlots::set_idle(Entry& entry, bool idle) {
    std::lock_guard lock(mutex_);
    if (entry.displaced || entry.idle == idle) return;
    entry.idle = idle;
    if (idle) {
        idle_.push_back(&entry);
        entry.idle_position = std::prev(idle_.end());
    } else {
        idle_.erase(entry.idle_position);
    }
}

void ConnectionSlots::release(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.displaced) return;
    if (entry.idle) idle_.erase(entry.idle_position);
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

void ConnectionSlots::Ticket::idle() {
    if (entry_) slots_->set_idle(*entry_, true);
}

void ConnectionSlots::Ticket::busy() {
    if (entry_) slots_->set_idle(*entry_, false);
}

}  // namespace tavrinel
