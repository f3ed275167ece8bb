// The bound on one listener's connections: which connection a newcomer
// displaces, when it is refused, and how slots come back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/connection_slots.hpp"

namespace tavrinel {
namespace {

// Admits connections by name and records which ones were displaced.
struct Listener {
    std::shared_ptr<ConnectionSlots> slots;
    std::vector<std::string> displaced;
    explicit Listener(std::size_t limit) : slots(std::make_shared<ConnectionSlots>(limit)) {}
    std::optional<ConnectionSlots::Ticket> admit(const std::string& name) {
        return slots->admit([this, name] { displaced.push_back(name); });
    }
};

TEST(ConnectionSlots, NewcomerDisplacesTheConnectionIdleLongest) {
    Listener listener(3);
    auto a = listener.admit("a");
    auto b = listener.admit("b");
    auto c = listener.admit("c");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(listener.displaced.empty());

    // "a" serves a request and goes back to waiting: now "b" has waited longest.
    a->busy();
    a->idle();
    auto d = listener.admit("d");
    ASSERT_TRUE(d);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b"}));
    auto e = listener.admit("e");
    ASSERT_TRUE(e);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(listener.slots->taken(), 3u);

    // A displaced connection's own end gives nothing back twice, and a
    // displaced one that still marks itself idle is not displaced again.
    b->idle();
    b.reset();
    c.reset();
    EXPECT_EQ(listener.slots->taken(), 3u);
    auto f = listener.admit("f");
    ASSERT_TRUE(f);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(ConnectionSlots, BusyConnectionsAreNeverDisplacedAndNewcomersAreRefused) {
    Listener listener(2);
    auto a = listener.admit("a");
    auto b = listener.admit("b");
    a->busy();
    b->busy();
    EXPECT_FALSE(listener.admit("c"));
    EXPECT_TRUE(listener.displaced.empty());

    // One answer sent, back to waiting: it may now make room.
    b->idle();
    auto d = listener.admit("d");
    ASSERT_TRUE(d);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b"}));
    // A fresh connection is idle until its header has come.
    auto e = listener.admit("e");
    ASSERT_TRUE(e);
    EXPECT_EQ(listener.displaced, (std::vector<std::string>{"b", "d"}));
}

TEST(ConnectionSlots, SlotsComeBackWhenConnectionsEnd) {
    Listener listener(2);
    {
        auto a = listener.admit("a");
        auto b = listener.admit("b");
        a->busy();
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
