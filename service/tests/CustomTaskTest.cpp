#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestPlatform.h"
#include "Utils/CustomTask.h"

using namespace std::chrono_literals;
using platform::testing::waitUntil;

namespace {

// The runner's clock is the test's: a run due at some moment cannot start before the test moves
// the clock there.
struct CustomTaskTest : ::testing::Test {
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};

    std::mutex mutex;
    std::vector<std::int64_t> starts;  // clock at each start of the task
    std::atomic<bool> hold{false};     // keeps a run inside the task

    std::function<void()> task() {
        return [this] {
            {
                std::lock_guard lock(mutex);
                starts.push_back(clock.steadyNowMs());
            }
            waitUntil([this] { return !hold.load(); }, 20s);
        };
    }
    std::size_t runs() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
    std::int64_t start(std::size_t i) {
        std::lock_guard lock(mutex);
        return starts.at(i);
    }
};

}  // namespace

TEST_F(CustomTaskTest, RunsAtOnceFirstAndThenNoSoonerThanTheDelayAfterTheLastStart) {
    CustomTask t(1000, task());
    const std::int64_t t0 = clock.steadyNowMs();
    t.post();
    ASSERT_TRUE(waitUntil([&] { return runs() == 1; }));
    EXPECT_EQ(start(0), t0);

    clock.advanceMs(200);
    t.post();
    clock.advanceMs(799);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs(), 1u);  // 999 ms after the last start
    clock.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return runs() == 2; }));
    EXPECT_EQ(start(1), t0 + 1000);

    clock.advanceMs(5000);  // long after the last run: at once
    t.post();
    ASSERT_TRUE(waitUntil([&] { return runs() == 3; }));
    EXPECT_EQ(start(2), t0 + 6000);
}

TEST_F(CustomTaskTest, RequestsBeforeTheRunBeginsAreMerged) {
    CustomTask t(1000, task());
    hold = true;
    t.post();
    ASSERT_TRUE(waitUntil([&] { return runs() == 1; }));
    // While the first run is inside the task, a burst of requests asks for one more run.
    for (int i = 0; i < 3; ++i) t.post();
    clock.advanceMs(10000);
    hold = false;
    ASSERT_TRUE(waitUntil([&] { return runs() == 2; }));
    clock.advanceMs(10000);
    t.post();  // a marker: the run after it is the third, not the fourth
    ASSERT_TRUE(waitUntil([&] { return runs() >= 3; }));
    clock.advanceMs(10000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs(), 3u);
}

TEST_F(CustomTaskTest, RunsNeverOverlap) {
    std::atomic<int> active{0}, maxActive{0}, count{0};
    {
        CustomTask t(0, [&] {
            const int now = ++active;
            int seen = maxActive.load();
            while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(100us);
            ++count;
            --active;
        });
        std::vector<std::thread> posters;
        for (int i = 0; i < 4; ++i) {
            posters.emplace_back([&] {
                for (int n = 0; n < 200; ++n) t.post();
            });
        }
        for (auto& p : posters) p.join();
        t.post();
        ASSERT_TRUE(waitUntil([&] { return count.load() >= 1; }));
    }
    EXPECT_EQ(maxActive.load(), 1);
}

TEST_F(CustomTaskTest, DestructionDropsAWaitingRun) {
    std::atomic<int> count{0};
    {
        CustomTask t(1000, [&] { ++count; });
        t.post();
        ASSERT_TRUE(waitUntil([&] { return count.load() == 1; }));
        t.post();  // due in 1000 ms of a clock that does not move
    }
    EXPECT_EQ(count.load(), 1);
}
