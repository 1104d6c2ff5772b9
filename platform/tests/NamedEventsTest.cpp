/*
 * Exercises named events with the in-process implementation: events are created or opened by name,
 * then set, reset and waited on through the handles returned. Most checks wait for 0ms, which
 * polls the state without blocking. Such a poll still consumes the signal of an auto-reset event,
 * so the order of the waits within a test matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "InProcessNamedEvents.h"
#include "TestPlatform.h"

using namespace std::chrono_literals;
using platform::EventWait;

TEST(NamedEvents, HandlesOfOneNameReachTheSameEvent) {
    platform::InProcessNamedEvents events;
    // Starts as true so that the false expected below proves createEvent wrote it.
    bool existed = true;
    auto a = events.createEvent("E", false, false, &existed);
    EXPECT_FALSE(existed);
    // The flags of a later create do not change the existing event.
    auto b = events.createEvent("E", true, true, &existed);
    EXPECT_TRUE(existed);
    // Had the second create's initial state of true been applied, this wait would be signalled.
    EXPECT_EQ(b->wait(0ms), EventWait::TimedOut);

    ASSERT_TRUE(a->set());
    EXPECT_EQ(b->wait(0ms), EventWait::Signalled);
    EXPECT_EQ(a->wait(0ms), EventWait::TimedOut);  // auto-reset: the wait above consumed the signal

    auto other = events.createEvent("F", false, false);
    a->set();
    EXPECT_EQ(other->wait(0ms), EventWait::TimedOut);
    EXPECT_EQ(events.openEvent("F"), other);
    EXPECT_EQ(events.openEvent("nobody"), nullptr);
}

TEST(NamedEvents, ManualResetStaysSignalledUntilReset) {
    platform::InProcessNamedEvents events;
    auto e = events.createEvent("M", true, true);
    EXPECT_EQ(e->wait(0ms), EventWait::Signalled);
    EXPECT_EQ(e->wait(0ms), EventWait::Signalled);
    e->reset();
    EXPECT_EQ(e->wait(0ms), EventWait::TimedOut);
    EXPECT_EQ(e->wait(-5ms), EventWait::TimedOut);  // a negative time-out counts as none
}

// No step waits for the threads to be blocked before set(): a manual-reset event stays signalled,
// so a thread that arrives late passes too. The handle e lives until after the joins, so each
// thread's createEvent finds this event and not a fresh, unsignalled one.
TEST(NamedEvents, ManualResetReleasesEveryWaiter) {
    platform::InProcessNamedEvents events;
    auto e = events.createEvent("Gate", true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&] {
            if (events.createEvent("Gate", true, false)->wait(10s) == EventWait::Signalled) ++released;
        });
    }
    e->set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 8);
}

TEST(NamedEvents, AnEventGoesWithItsLastHandleUnlessTheProcessKeepsIt) {
    platform::InProcessNamedEvents events;
    {
        auto e = events.createEvent("Short", false, false);
        e->set();
    }
    EXPECT_EQ(events.openEvent("Short"), nullptr);
    // The name is free: a new event starts in its own initial state.
    EXPECT_EQ(events.createEvent("Short", false, false)->wait(0ms), EventWait::TimedOut);

    // The returned handle is a temporary that is gone at the end of this statement, so only the
    // process's own hold keeps the event and its signal for openEvent.
    events.createProcessEvent("Kept", false, false)->set();
    auto again = events.openEvent("Kept");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->wait(0ms), EventWait::Signalled);  // the signal waited for its waiter
    EXPECT_EQ(events.createProcessEvent("Kept", false, true), again);

    EXPECT_EQ(events.createProcessEvent("", false, false), nullptr);
    auto unnamed1 = events.createEvent("", false, true);
    auto unnamed2 = events.createEvent("", false, false);
    EXPECT_NE(unnamed1, unnamed2);
    EXPECT_EQ(unnamed1->wait(0ms), EventWait::Signalled);
}

TEST(NamedEvents, WaitTimesOutAndThenSeesALaterSet) {
    platform::testing::TestPlatform tp;
    auto e = tp.platform().namedEvents.createEvent("Late", false, false);
    EXPECT_EQ(e->wait(20ms), EventWait::TimedOut);
    // The set may come before or after the main thread starts its wait; an auto-reset event keeps
    // the signal until a wait takes it, so both orders pass. The 10s are used up only on failure.
    std::thread setter([&] { tp.platform().namedEvents.openEvent("Late")->set(); });
    EXPECT_EQ(e->wait(10s), EventWait::Signalled);
    setter.join();
}
