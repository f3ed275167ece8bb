// The bound on one listener's connections: which connection a newcomer
// displaces, when it is refused, and how slots come back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/connection_slots.hpp"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;

// Admits connections by name on a clock the test moves, and records which
// ones were displaced.
struct Listener {
    ConnectionSlots::Clock::time_point now{};
    std::shared_ptr<ConnectionSlots> slots;
    std::vector<std::string> displaced;
    explicit Listener(std::size_t limit) : slots(std::make_shared<ConnectionSlots>(limit, [this] { return now; })) {}
    std::optional<ConnectionSlots::Ticket> admit(const std::string& name) {
        return slots->admit([this, name] { displaced.push_back(name); });
    }
    void wait(ConnectionSlots::Clock::duration d) { now += d; }
};

const auto kStalled = ConnectionSlots::kStalledAfter;

TEST(ConnectionSlots, NewcomerDisplacesTheConnectionWithoutProgressLongest) {
    Listener listener(3);
    auto a = listener.admit("a");
    listener.wait(1ms);
    auto b = listener.admit("b");
    listener.wait(1ms);
    auto c = listener.admit("c");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(listener.displaced.empty());
    // "c" sends an answer nobody reads: it counts from its last progress.
    c->working();
    c->awaiting_peer();

    // "a" serves a request and goes back to waiting: now "b" has waited longest
    // ("c" is not stalled yet).
    listener.wait(1ms);
    a->working();
    a->awaiting_request();
    auto d = listener.admit("d");
    ASSERT_TRUE(d);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b"}));

    // Stalled, "c" moved last before "a" began to wait again.
    listener.wait(kStalled);
    auto e = listener.admit("e");
    ASSERT_TRUE(e);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b", "c"}));
    auto f = listener.admit("f");
    ASSERT_TRUE(f);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(listener.slots->taken(), 3u);

    // A displaced connection's own end gives nothing back twice, and a
    // displaced one that still marks itself waiting is not displaced again.
    b->awaiting_request();
    b.reset();
    c->awaiting_peer();
    c.reset();
    EXPECT_EQ(listener.slots->taken(), 3u);
    auto g = listener.admit("g");
    ASSERT_TRUE(g);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b", "c", "a", "d"}));
}

TEST(ConnectionSlots, MovingTransfersAndWorkAreNeverDisplaced) {
    Listener listener(3);
    auto reading = listener.admit("reading");   // a transfer whose peer takes the bytes
    auto working = listener.admit("working");   // the engine works on its request
    auto stalled = listener.admit("stalled");   // an answer nobody reads
    reading->working();
    reading->awaiting_peer();
    working->working();
    stalled->working();
    stalled->awaiting_peer();

    // Not stalled long enough yet: the newcomer is refused, nothing is cut.
    listener.wait(kStalled - 1ms);
    reading->awaiting_peer();
    EXPECT_FALSE(listener.admit("early"));
    EXPECT_TRUE(listener.displaced.empty());

    // The stalled one goes, however long the moving one has been open.
    listener.wait(1ms);
    auto late = listener.admit("late");
    ASSERT_TRUE(late);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"stalled"}));

    // The reader keeps moving, the newcomer works: nothing may make room.
    late->working();
    for (int i = 0; i < 3; ++i) {
        listener.wait(kStalled / 2);
        reading->awaiting_peer();
        EXPECT_FALSE(listener.admit("refused"));
    }
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"stalled"}));

    // Once the reader stops taking bytes, it may be displaced too.
    listener.wait(kStalled);
    EXPECT_TRUE(listener.admit("after"));
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"stalled", "reading"}));
}

TEST(ConnectionSlots, ABodyBelowTheMinimumRateMayBeDisplacedThoughItMoves) {
    // One body alone in its listener, a piece every 300 ms, then a newcomer.
    struct Case {
        std::string label;
        std::uint64_t bytes_per_piece;
        ConnectionSlots::Clock::duration lasted;
        bool displaced;
    };
    const Case cases[] = {
        {"a byte each time, past its first second", 1, 2100ms, true},
        {"a byte each time, within its first second", 1, 900ms, false},
        {"467 bytes a second", 140, 2100ms, true},
        {"533 bytes a second", 160, 2100ms, false},
        {"an upload at full speed", 1 << 20, 6000ms, false},
    };
    for (const Case& c : cases) {
        Listener listener(1);
        auto body = listener.admit("body");
        ASSERT_TRUE(body) << c.label;
        body->working();
        const auto started = listener.now;
        std::uint64_t received = 0;
        body->awaiting_body(started, received);
        while (listener.now - started + 300ms <= c.lasted) {
            listener.wait(300ms);
            received += c.bytes_per_piece;
            body->working();
            body->awaiting_body(started, received);
        }
        auto newcomer = listener.admit("newcomer");
        EXPECT_EQ(newcomer.has_value(), c.displaced) << c.label;
        EXPECT_EQ(listener.displaced, c.displaced ? std::vector<std::string>{"body"} : std::vector<std::string>{})
            << c.label;
    }

    // Among bodies that fell behind, the one furthest behind goes first; one
    // that keeps up stays, and so does the engine's own work.
    Listener listener(4);
    auto trickle = listener.admit("trickle");
    auto slow = listener.admit("slow");
    auto fast = listener.admit("fast");
    auto work = listener.admit("work");
    const auto started = listener.now;
    work->working();
    for (int piece = 1; piece <= 10; ++piece) {
        listener.wait(300ms);
        trickle->awaiting_body(started, piece);
        slow->awaiting_body(started, piece * 100);
        fast->awaiting_body(started, piece * 1000);
    }
    auto first = listener.admit("first");
    ASSERT_TRUE(first);
    first->working();
    auto second = listener.admit("second");
    ASSERT_TRUE(second);
    second->working();
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"trickle", "slow"}));
    EXPECT_FALSE(listener.admit("third"));
}

TEST(ConnectionSlots, SlotsComeBackWhenConnectionsEnd) {
    Listener listener(2);
    {
        auto a = listener.admit("a");
        auto b = listener.admit("b");
        a->working();
        b->awaiting_peer();
        EXPECT_EQ(listener.slots->taken(), 2u);
    }
    EXPECT_EQ(listener.slots->taken(), 0u);
    auto c = listener.admit("c");
    auto d = listener.admit("d");
    ASSERT_TRUE(c && d);
    EXPECT_TRUE(listener.displaced.empty());

    // A ticket moved onto another gives the overwritten slot back.
    *c = std::move(*d);
    EXPECT_EQ(listener.slots->taken(), 1u);
    d.reset();
    EXPECT_EQ(listener.slots->taken(), 1u);
    c.reset();
    EXPECT_EQ(listener.slots->taken(), 0u);

    // A connection of a listener that bounds nothing holds no slot.
    ConnectionSlots::Ticket none;
    none.awaiting_peer();
    none.working();
}

TEST(ConnectionSlots, ABurstEndsOnceItsConnectionsFallToAnEighth) {
    Listener listener(1000);
    std::vector<std::optional<ConnectionSlots::Ticket>> held;
    const std::size_t burst = ConnectionSlots::kBurst + 44;  // 300
    for (std::size_t i = 0; i < burst; ++i) held.push_back(listener.admit("c"));
    EXPECT_FALSE(listener.slots->burst_ended());
    while (held.size() > burst / 8 + 1) held.pop_back();
    EXPECT_FALSE(listener.slots->burst_ended()) << held.size() << " still held";
    held.pop_back();
    EXPECT_TRUE(listener.slots->burst_ended()) << held.size() << " still held";
    // Once per burst.
    held.clear();
    EXPECT_FALSE(listener.slots->burst_ended());

    // Fewer at once than a burst: nothing to give back.
    for (std::size_t i = 0; i < ConnectionSlots::kBurst - 1; ++i) held.push_back(listener.admit("c"));
    held.clear();
    EXPECT_FALSE(listener.slots->burst_ended());
}

TEST(ConnectionSlots, LimitLeavesRoomUnderTheDescriptorLimit) {
    struct Case {
        std::uint64_t descriptors;
        std::size_t limit;
    };
    const Case cases[] = {
        {1024, 192},             // a shell's usual soft limit
        {20000, 4096},           // capped, whatever the system allows
        {UINT64_MAX, 4096},      // unlimited
        {256, 16},               // next to nothing: still a browser's few
        {0, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connection_limit_for(c.descriptors), c.limit) << c.descriptors;
        // Both listeners full, each connection with a file open, leave room.
        if (c.descriptors >= 1024) {
            EXPECT_LE(2 * 2 * connection_limit_for(c.descriptors) + 256, c.descriptors) << c.descriptors;
        }
    }
}

}  // namespace
}  // namespace tavrinel
