#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "NamedWin32Events.h"
#include "TestPlatform.h"

using namespace std::chrono_literals;
using platform::EventWait;
using platform::testing::waitUntil;

TEST(NamedWin32Events, OneSetReleasesExactlyOneWaiter) {
    platform::testing::TestPlatform tp;
    constexpr int kWaiters = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Each waiter takes its own handle, as the worker's source file does.
        waiters.emplace_back([&] {
            if (ALLOW_EVENT()->wait(20s) == EventWait::Signalled) ++released;
        });
    }
    ALLOW_EVENT()->set();  // the dispatcher's handle; a set before a waiter arrives is kept for it
    ASSERT_TRUE(waitUntil([&] { return released.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(released.load(), 1);
    // A set on an event still signalled adds nothing, so the test lets each set be taken first.
    for (int i = 2; i <= kWaiters; ++i) {
        ALLOW_EVENT()->set();
        ASSERT_TRUE(waitUntil([&] { return released.load() == i; }));
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), kWaiters);
}

TEST(NamedWin32Events, StartUnsignalledAndKeepASetUntilTheNextWait) {
    platform::testing::TestPlatform tp;
    for (auto open : {&ALLOW_EVENT, &CONNECT_EVENT, &USB_ALLOW_EVENT}) {
        auto h = open();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->wait(0ms), EventWait::TimedOut);
        h->set();
        h.reset();  // nobody holds a handle of our own now
        EXPECT_EQ(open()->wait(0ms), EventWait::Signalled);
        EXPECT_EQ(open()->wait(0ms), EventWait::TimedOut);
    }
    // The three are distinct events.
    ALLOW_EVENT()->set();
    EXPECT_EQ(CONNECT_EVENT()->wait(0ms), EventWait::TimedOut);
    EXPECT_EQ(USB_ALLOW_EVENT()->wait(0ms), EventWait::TimedOut);
    // Reset clears a pending set, as the worker does when a LAN request arrives.
    CONNECT_EVENT()->set();
    CONNECT_EVENT()->reset();
    EXPECT_EQ(CONNECT_EVENT()->wait(0ms), EventWait::TimedOut);
}
