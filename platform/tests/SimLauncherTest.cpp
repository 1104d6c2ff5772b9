/*
 * Checks that the simulated launcher records the URIs it launches and answers as scripted: taken,
 * not taken or failed. It can also hold a launch, which keeps the calling thread inside the call
 * until the test releases it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TestPlatform.h"
#include "platform/sim_launcher.h"
#include "platform/sim_world.h"

using platform::sim::SimLauncher;
using platform::testing::waitUntil;

TEST(SimLauncher, RecordsWhatItOpensAndAnswersAsScripted) {
    platform::testing::TestPlatform tp;
    SimLauncher& sim = tp.host().simWorld().launcher();
    platform::ILauncher& launcher = tp.platform().launcher;

    bool launched = false;
    ASSERT_TRUE(launcher.launchUri("ms-settings:bluetooth", launched));
    EXPECT_TRUE(launched);

    sim.setTaken(false);
    // Set to true beforehand, so that the false below has to come from the call.
    launched = true;
    ASSERT_TRUE(launcher.launchUri("ms-settings:network", launched));
    EXPECT_FALSE(launched);

    sim.setTaken(true);
    sim.setFailure(platform::kErrorAccessDenied, "denied");
    const platform::CallResult failed = launcher.launchUri("ms-settings:network", launched);
    EXPECT_EQ(failed.code, platform::kErrorAccessDenied);
    EXPECT_EQ(failed.message, "denied");

    sim.setFailure(0);
    ASSERT_TRUE(launcher.launchUri("ms-settings:network-wifi", launched));
    // Four launches, two entries: the one not taken and the one that failed are not recorded.
    EXPECT_EQ(sim.launched(), (std::vector<std::string>{"ms-settings:bluetooth", "ms-settings:network-wifi"}));
}

TEST(SimLauncher, AHeldLaunchWaitsForItsRelease) {
    SimLauncher sim;
    sim.hold();
    bool launched = false;
    std::thread t([&] { sim.launchUri("ms-settings:bluetooth", launched); });
    // Shows the thread is blocked inside the call, so the empty list below is no accident of
    // timing.
    ASSERT_TRUE(waitUntil([&] { return sim.waiting() == 1; }));
    EXPECT_TRUE(sim.launched().empty());
    sim.release();
    // launched is a plain bool written by the thread, so it is read after the join.
    t.join();
    EXPECT_TRUE(launched);
    EXPECT_EQ(sim.launched(), std::vector<std::string>{"ms-settings:bluetooth"});
    EXPECT_EQ(sim.waiting(), 0u);
}
