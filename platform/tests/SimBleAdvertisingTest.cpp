/*
 * Runs Bluetooth LE advertising against a simulated world: publishers are created through the
 * platform interface, while the test plays the radio and the Bluetooth stack from the other side.
 * Status reports are delivered on a thread other than the test's and collected by the fixture, and
 * heard() waits for them and takes them out. The tests follow a publisher through start, stop,
 * radio changes, injected failures and the end of its world. They also check what is on the air
 * and how much fits into one packet.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "TestPlatform.h"
#include "platform/sim_world.h"

using platform::BleAdvertisementError;
using platform::BleAdvertisementPublisherStatus;
using platform::RadioState;
using Status = platform::BleAdvertisementPublisherStatus;
using Error = platform::BleAdvertisementError;

namespace {

// The order of the members matters: world and sim are references reached through tp, so tp has to
// be built first.
struct SimBleAdvertisingTest : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWorld& world = tp.host().simWorld();
    platform::sim::SimBleAdvertising& sim = world.bleAdvertising();

    // Guards seen and threads, which the status handler fills on its own thread.
    std::mutex mutex;
    std::vector<std::pair<Status, Error>> seen;
    std::vector<std::thread::id> threads;

    // Returns a publisher with one three-byte item and a recording handler, not yet started, so a
    // test can arrange the radio before or after. The token is what removeStatusChanged needs
    // later.
    std::shared_ptr<platform::IBleAdvertisementPublisher> publisher(std::uint64_t& token) {
        platform::CallResult r;
        auto p = tp.platform().bleAdvertising.createPublisher(r);
        EXPECT_TRUE(r);
        EXPECT_TRUE(p->addManufacturerData({0x1234, {1, 2, 3}}));
        EXPECT_TRUE(p->addStatusChanged(
            [this](Status s, Error e) {
                std::lock_guard lock(mutex);
                seen.emplace_back(s, e);
                threads.push_back(std::this_thread::get_id());
            },
            token));
        return p;
    }
    std::vector<std::pair<Status, Error>> heard() {
        // Draining comes before the lock: the handler takes the same mutex, so waiting for it with
        // the mutex held would deadlock.
        world.drain();
        std::lock_guard lock(mutex);
        // Leaves the list empty, so each call returns just the reports since the one before.
        return std::exchange(seen, {});
    }
};

}  // namespace

TEST_F(SimBleAdvertisingTest, AStartFollowsTheRadio) {
    // The cases build on each other and must keep this order: the adapter added with its radio off
    // in the second is the one switched on in the third.
    const struct {
        const char* what;
        std::function<void()> arrange;
        Status status;
        Error error;
        bool onAir;
    } cases[] = {
        {"no adapter", [] {}, Status::Aborted, Error::RadioNotAvailable, false},
        {"radio off", [&] { world.bluetooth().addAdapter({}, RadioState::Off); }, Status::Waiting,
         Error::RadioNotAvailable, false},
        {"radio on", [&] { world.bluetooth().setRadioState(RadioState::On); }, Status::Started, Error::Success, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        std::uint64_t token = 0;
        // Released at the end of each pass. Otherwise the publisher left waiting by the second
        // case would go on the air when the third turns the radio on, and spoil the counts.
        auto p = publisher(token);
        // The start succeeds in all three cases; a missing or switched-off radio shows in the
        // status and its report, not in the call's result.
        ASSERT_TRUE(p->start());
        EXPECT_EQ(p->status(), c.status);
        EXPECT_EQ(heard(), (std::vector<std::pair<Status, Error>>{{c.status, c.error}}));
        EXPECT_EQ(sim.onAir().size(), c.onAir ? 1u : 0u);
        if (c.onAir) {
            EXPECT_EQ(sim.onAir()[0].companyId, 0x1234);
            EXPECT_EQ(sim.onAir()[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
            // The advertisement is fixed once started.
            EXPECT_FALSE(p->addManufacturerData({0x1234, {4}}));
        }
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(SimBleAdvertisingTest, StopRemovalAndRelease) {
    world.bluetooth().addAdapter({}, RadioState::On);
    std::uint64_t token = 0;
    auto p = publisher(token);
    ASSERT_TRUE(p->start());
    // Takes out the report of the start, so that the next comparison sees only what follows it.
    heard();
    // Plays the stack ending the advertisement by itself, without a stop() from the owner.
    sim.reportStatus(Status::Aborted, Error::OtherError);
    EXPECT_EQ(heard(), (std::vector<std::pair<Status, Error>>{{Status::Aborted, Error::OtherError}}));
    sim.reportStatus(Status::Started);
    heard();
    ASSERT_TRUE(p->stop());
    EXPECT_EQ(heard(), (std::vector<std::pair<Status, Error>>{{Status::Stopping, Error::Success},
                                                              {Status::Stopped, Error::Success}}));
    EXPECT_TRUE(sim.onAir().empty());
    // A stopped publisher no longer follows the stack.
    sim.reportStatus(Status::Started);
    EXPECT_TRUE(heard().empty());

    // A stopped publisher can be started again, and without its handler it still counts as alive
    // until it is released.
    ASSERT_TRUE(p->start());
    ASSERT_TRUE(p->removeStatusChanged(token));
    EXPECT_EQ(sim.statusHandlers(), 0);
    sim.reportStatus(Status::Aborted);
    // A report still queued can keep its publisher alive, so the queue is emptied before the count
    // after the release is checked.
    world.drain();
    EXPECT_EQ(sim.publishersAlive(), 1);
    p.reset();
    EXPECT_EQ(sim.publishersAlive(), 0);
    EXPECT_TRUE(sim.onAir().empty());
    // This counts creations, so neither the restart nor the release changes it.
    EXPECT_EQ(sim.publishersCreated(), 1);
}

TEST_F(SimBleAdvertisingTest, InjectedFailuresAndAPublisherThatOutlivesTheWorld) {
    sim.setFailure(platform::sim::BleAdvertisingOperation::CreatePublisher, 0x80070005, "denied");
    platform::CallResult r;
    EXPECT_EQ(tp.platform().bleAdvertising.createPublisher(r), nullptr);
    EXPECT_EQ(r.code, 0x80070005u);
    EXPECT_EQ(r.message, "denied");
    // Code 0 takes the injected failure away again.
    sim.setFailure(platform::sim::BleAdvertisingOperation::CreatePublisher, 0);

    std::shared_ptr<platform::IBleAdvertisementPublisher> kept;
    {
        // A second world, limited to this block, so that it is destroyed while the publisher is
        // still held outside.
        platform::sim::SimWorld other;
        other.bluetooth().addAdapter({}, RadioState::On);
        kept = other.bleAdvertising().createPublisher(r);
        ASSERT_TRUE(kept);
    }
    // Its world is gone: calls still answer, nothing is delivered.
    EXPECT_TRUE(kept->start());
    // The start reports success and the status tells the truth, as it does in a world without an
    // adapter.
    EXPECT_EQ(kept->status(), Status::Aborted);
    EXPECT_TRUE(kept->stop());
}

TEST_F(SimBleAdvertisingTest, TheRadioTakesAStartedAdvertisementOffTheAirAndBack) {
    world.bluetooth().addAdapter({}, RadioState::On);
    std::uint64_t token = 0;
    auto p = publisher(token);
    ASSERT_TRUE(p->start());
    ASSERT_EQ(heard(), (std::vector<std::pair<Status, Error>>{{Status::Started, Error::Success}}));

    world.bluetooth().setRadioState(RadioState::Off);
    // Waiting, not Aborted: the publisher keeps its wish to advertise and goes back on the air by
    // itself below, with no second start().
    EXPECT_EQ(p->status(), Status::Waiting);
    EXPECT_TRUE(sim.onAir().empty());
    EXPECT_EQ(heard(), (std::vector<std::pair<Status, Error>>{{Status::Waiting, Error::RadioNotAvailable}}));

    world.bluetooth().setRadioState(RadioState::On);
    EXPECT_EQ(p->status(), Status::Started);
    EXPECT_EQ(sim.onAir().size(), 1u);
    EXPECT_EQ(heard(), (std::vector<std::pair<Status, Error>>{{Status::Started, Error::Success}}));

    // A publisher its owner stopped stays stopped when the radio comes back.
    ASSERT_TRUE(p->stop());
    heard();
    world.bluetooth().setRadioState(RadioState::Off);
    world.bluetooth().setRadioState(RadioState::On);
    EXPECT_EQ(p->status(), Status::Stopped);
    EXPECT_TRUE(heard().empty());
}

TEST_F(SimBleAdvertisingTest, AnAdvertisementLargerThanOneLegacyPacketIsRefusedAtStart) {
    world.bluetooth().addAdapter({}, RadioState::On);
    // Each item takes 4 of the 31 bytes besides its payload.
    const struct {
        // Worked out: 27 + 4 = 31 fits and 28 + 4 = 32 does not; (12 + 4) + (11 + 4) = 31 fits and
        // (12 + 4) + (12 + 4) = 32 does not. The 4 bytes are the length, the type and the two-byte
        // company id.
        const char* what;
        std::vector<std::size_t> payloads;
        bool fits;
    } cases[] = {
        {"one item filling the packet", {27}, true},
        {"one item a byte too long", {28}, false},
        {"two items filling the packet", {12, 11}, true},
        {"two items a byte too long", {12, 12}, false},
        {"no item", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(world.drain()) << "the publishers of earlier cases are gone once their reports were told";
        platform::CallResult r;
        auto p = tp.platform().bleAdvertising.createPublisher(r);
        ASSERT_TRUE(p);
        for (std::size_t size : c.payloads) ASSERT_TRUE(p->addManufacturerData({0x1234, std::vector<std::uint8_t>(size, 7)}));
        // The size is judged here and not when an item is added, so the additions succeed even for
        // the cases that are too long. A refused publisher stays in Created.
        r = p->start();
        EXPECT_EQ(r.ok(), c.fits);
        EXPECT_EQ(p->status(), c.fits ? Status::Started : Status::Created);
        if (!c.fits) {
            EXPECT_EQ(r.code, platform::kErrorInvalidArgument);
        }
        // onAir() lists items, not publishers: two items of one publisher count as 2, and a
        // started publisher without items adds nothing.
        EXPECT_EQ(sim.onAir().size(), c.fits ? c.payloads.size() : 0u);
    }
}
