/*
 * Checks that SimWorld runs posted callbacks in posting order on a thread other than the poster's,
 * and that its destructor runs those still queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sim_world.h"

TEST(SimWorld, RunsPostedCallbacksInOrderOnItsOwnThread) {
    platform::sim::SimWorld world;
    std::vector<int> seen;
    std::thread::id worldThread;
    for (int i = 0; i < 100; ++i) {
        world.post([&, i] {
            seen.push_back(i);
            worldThread = std::this_thread::get_id();
        });
    }
    // The callbacks write seen and worldThread without a lock, so the test reads them only after
    // drain() returns.
    ASSERT_TRUE(world.drain());
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_NE(worldThread, std::this_thread::get_id());
}

TEST(SimWorld, CallbacksMayPostMoreAndDestructionFinishesTheQueue) {
    std::atomic<int> count{0};
    {
        platform::sim::SimWorld world;
        world.post([&] {
            ++count;
            world.post([&] { ++count; });
        });
        ASSERT_TRUE(world.drain());
        EXPECT_EQ(count.load(), 2);
        for (int i = 0; i < 10; ++i) world.post([&] { ++count; });
    }
    // 2 from the nested pair plus 10 posted with no drain() after them.
    EXPECT_EQ(count.load(), 12);
}
