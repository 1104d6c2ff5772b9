/*
 * Tests message queues that belong to threads: posts that come from another thread, and timers
 * driven by a clock moved by hand. The owning thread creates and destroys its queue, and others
 * address it by thread id; a post to an id without a queue returns false. Messages are taken with
 * peek, which must find one at once, or get, which waits up to a limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestPlatform.h"
#include "platform/process_info.h"

using namespace platform;

TEST(ThreadMessages, PostsReachTheOwningThreadInOrder) {
    platform::testing::TestPlatform tp;
    auto& tm = tp.platform().threadMessages;
    EXPECT_FALSE(tm.post(12345678, {1, 0, 0}));  // no such queue

    // Doubles as the ready signal: it is set only after createQueue, so no post can come before
    // the queue exists. The vector needs no lock, as it is read only after join.
    std::atomic<std::uint32_t> tid{0};
    std::vector<std::uint32_t> got;
    std::thread t([&] {
        tm.createQueue();
        tid = currentThreadId();
        ThreadMessage m;
        while (tm.get(m, std::chrono::seconds(10)) && m.message != kQuitMessage) got.push_back(m.message);
        tm.destroyQueue();
    });
    ASSERT_TRUE(platform::testing::waitUntil([&] { return tid.load() != 0; }));
    for (std::uint32_t i = 1; i <= 5; ++i) EXPECT_TRUE(tm.post(tid, {10000 + i, 0, 0}));
    EXPECT_TRUE(tm.post(tid, {kQuitMessage, 0, 0}));
    t.join();
    EXPECT_EQ(got, (std::vector<std::uint32_t>{10001, 10002, 10003, 10004, 10005}));
    EXPECT_FALSE(tm.post(tid, {1, 0, 0}));  // the queue went with its thread
}

TEST(ThreadMessages, TimersFollowThePlatformClock) {
    platform::testing::ManualClock clock;
    // The clock is declared first so that it outlives the platform using it.
    platform::testing::TestPlatform tp([&](PlatformHost& h) { h.useClock(clock); });
    auto& tm = tp.platform().threadMessages;
    tm.createQueue();
    ThreadMessage m;
    EXPECT_FALSE(tm.peek(m));
    ASSERT_TRUE(tm.setTimer(1, 5000));
    EXPECT_FALSE(tm.peek(m));
    // 4999 ms is one short of the period; the next single millisecond makes the timer due.
    clock.advanceMs(4999);
    EXPECT_FALSE(tm.peek(m));
    clock.advanceMs(1);
    ASSERT_TRUE(tm.peek(m));
    EXPECT_EQ(m.message, kTimerMessage);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_FALSE(tm.peek(m));  // one message per period

    // Posted messages come before a due timer.
    clock.advanceMs(5000);
    ASSERT_TRUE(tm.post(currentThreadId(), {42, 7, -1}));
    ASSERT_TRUE(tm.peek(m));
    EXPECT_EQ(m.message, 42u);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(m.lParam, -1);
    ASSERT_TRUE(tm.peek(m));
    EXPECT_EQ(m.message, kTimerMessage);

    // A blocked get notices a timer that comes due while it waits.
    std::thread mover([&] {
        // The real-time pause gives get time to block before the clock moves.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        clock.advanceMs(5000);
    });
    EXPECT_TRUE(tm.get(m, std::chrono::seconds(10)));
    EXPECT_EQ(m.message, kTimerMessage);
    mover.join();
    EXPECT_TRUE(tm.killTimer(1));
    clock.advanceMs(10000);
    EXPECT_FALSE(tm.get(m, std::chrono::milliseconds(30)));
    tm.destroyQueue();
}
