/*
 * Runs Bluetooth LE scanning against a simulated world in which phones send packets and watchers
 * receive them. A test makes a watcher with the fixture, starts it, lets a phone send, and
 * collects the packets with heard(), since they arrive on another thread. A phone's send call
 * returns whether a watcher could hear it, so most silent cases are checked without waiting. The
 * tests also cover address changes, radio loss, injected failures and the opposite direction, a
 * phone hearing the PC.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>

#include "TestPlatform.h"
#include "platform/sim_world.h"

using platform::BleAdvertisementReceived;
using platform::BleAdvertisementType;
using platform::BleScanningMode;
using platform::BleWatcherStatus;
using platform::RadioState;

namespace {

struct SimBleScanningTest : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWorld& world = tp.host().simWorld();
    platform::sim::SimBleScanning& air = world.bleScanning();

    // Guards seen and threads, which the packet handler fills while the test body runs.
    std::mutex mutex;
    std::vector<BleAdvertisementReceived> seen;
    std::vector<std::thread::id> threads;

    // Scanning needs a radio that is on, so each test begins with one; the tests about radio loss
    // switch it themselves.
    void SetUp() override { world.bluetooth().addAdapter({}, RadioState::On); }

    // Returns a watcher that is not started. The mode is set here because a running watcher
    // refuses to change it.
    std::shared_ptr<platform::IBleAdvertisementWatcher> watcher(BleScanningMode mode, std::uint64_t& token) {
        platform::CallResult r;
        auto w = tp.platform().bleScanning.createWatcher(r);
        EXPECT_TRUE(r);
        EXPECT_TRUE(w->setScanningMode(mode));
        EXPECT_TRUE(w->addReceived(
            [this](const BleAdvertisementReceived& p) {
                std::lock_guard lock(mutex);
                seen.push_back(p);
                threads.push_back(std::this_thread::get_id());
            },
            token));
        return w;
    }
    std::vector<BleAdvertisementReceived> heard() {
        // Waits for the deliveries before locking, as the handler needs the same mutex to finish.
        world.drain();
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};

}  // namespace

TEST_F(SimBleScanningTest, APhonesPacketsReachARunningWatcherOnTheWorldsThread) {
    std::uint64_t token = 0;
    auto w = watcher(BleScanningMode::Active, token);
    auto phone = air.addPhone(0xA1B2C3D4E5F6);
    EXPECT_FALSE(phone->advertiseManufacturer(0x027D, {1, 2, 3})) << "not started: nobody hears it";
    ASSERT_TRUE(w->start());
    EXPECT_EQ(w->status(), BleWatcherStatus::Started);
    ASSERT_TRUE(phone->advertiseManufacturer(0x027D, {1, 2, 3}));
    // Heard because this watcher scans actively; a passive one would miss it.
    ASSERT_TRUE(phone->scanResponse(0x027D, {9, 8}));
    const auto got = heard();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].address, 0xA1B2C3D4E5F6u);
    EXPECT_EQ(got[0].type, BleAdvertisementType::ConnectableUndirected);
    ASSERT_EQ(got[0].sections.size(), 2u);
    EXPECT_EQ(got[0].sections.back().dataType, 0xFF);
    // 0xFF is the Bluetooth type for manufacturer data, whose first two bytes are the company id,
    // low byte first: 0x027D becomes 7D 02, followed by the payload. The manufacturerData entry
    // below holds the same section already split into id and payload.
    EXPECT_EQ(got[0].sections.back().data, (std::vector<std::uint8_t>{0x7D, 0x02, 1, 2, 3}));
    ASSERT_EQ(got[0].manufacturerData.size(), 1u);
    EXPECT_EQ(got[0].manufacturerData[0].companyId, 0x027D);
    EXPECT_EQ(got[0].manufacturerData[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[1].type, BleAdvertisementType::ScanResponse);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(SimBleScanningTest, PassiveWatchersHearNoScanResponses) {
    std::uint64_t token = 0;
    auto w = watcher(BleScanningMode::Passive, token);
    ASSERT_TRUE(w->start());
    auto phone = air.addPhone(0x10);
    // A scan response answers a request that only an active scanner sends, so a passive watcher
    // gets the advertisement alone.
    EXPECT_FALSE(phone->scanResponse(0x027D, {1}));
    EXPECT_TRUE(phone->advertiseManufacturer(0x027D, {1}));
    EXPECT_EQ(heard().size(), 1u);
    EXPECT_FALSE(w->setScanningMode(BleScanningMode::Active)) << "only before the start";
}

TEST_F(SimBleScanningTest, SilentAndRotatingPhones) {
    std::uint64_t token = 0;
    auto w = watcher(BleScanningMode::Active, token);
    ASSERT_TRUE(w->start());
    auto phone = air.addPhone(0x11);
    // Taken before the address changes, to compare with what the lookups return afterwards.
    auto gatt = phone->gatt();
    phone->setSilent(true);
    EXPECT_FALSE(phone->advertiseManufacturer(0x027D, {1}));
    phone->setSilent(false);
    // From here packets carry 0x22. The GATT lookup must follow: the old address finds nothing and
    // the new one finds the same server.
    phone->rotateAddress(0x22);
    ASSERT_TRUE(phone->advertiseManufacturer(0x027D, {1}));
    const auto got = heard();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, 0x22u);
    // The GATT server moved with the phone: it is the same phone at its new address.
    EXPECT_EQ(world.gatt().phone(0x22), gatt);
    EXPECT_EQ(world.gatt().phone(0x11), nullptr);
    EXPECT_EQ(phone->gatt(), gatt);
}

TEST_F(SimBleScanningTest, RadioStateFailuresAndAborts) {
    std::uint64_t token = 0;
    world.bluetooth().setRadioState(RadioState::Off);
    auto off = watcher(BleScanningMode::Active, token);
    // The call succeeds although the radio is off, and the failure shows in the status. A
    // publisher would be Waiting here; a watcher is Aborted.
    ASSERT_TRUE(off->start());
    EXPECT_EQ(off->status(), BleWatcherStatus::Aborted) << "the radio is off";
    world.bluetooth().setRadioState(RadioState::On);

    // An injected failure, in contrast, is returned by start() itself. Once it is taken away the
    // same watcher starts, so a failed start does not use it up.
    air.setFailure(platform::sim::BleScanningOperation::Start, 0x80070015, "not ready");
    auto w = watcher(BleScanningMode::Active, token);
    const auto failed = w->start();
    EXPECT_EQ(failed.code, 0x80070015u);
    EXPECT_EQ(failed.message, "not ready");
    air.setFailure(platform::sim::BleScanningOperation::Start, 0);
    ASSERT_TRUE(w->start());
    // The first watcher is still held but aborted, so it is not counted.
    EXPECT_EQ(air.watchersRunning(), 1);

    // A stop that fails must leave the watcher running, as the status below shows.
    air.setFailure(platform::sim::BleScanningOperation::Stop, 0x8000FFFF);
    EXPECT_FALSE(w->stop());
    EXPECT_EQ(w->status(), BleWatcherStatus::Started);
    air.setFailure(platform::sim::BleScanningOperation::Stop, 0);

    air.abortWatchers();
    EXPECT_EQ(w->status(), BleWatcherStatus::Aborted);
    EXPECT_EQ(air.watchersRunning(), 0);
    // With the only running watcher aborted, the packet has no receiver and the call says so.
    EXPECT_FALSE(air.addPhone(0x33)->advertiseManufacturer(0x027D, {1}));
    ASSERT_TRUE(w->start());
    EXPECT_EQ(w->status(), BleWatcherStatus::Started) << "an aborted watcher can start again";

    // The radio going off aborts a running watcher as well: nothing is heard until it is started anew.
    world.bluetooth().setRadioState(RadioState::Off);
    EXPECT_EQ(w->status(), BleWatcherStatus::Aborted);
    // The radio coming back does not resume the watcher, unlike a publisher: its owner has to call
    // start() again.
    world.bluetooth().setRadioState(RadioState::On);
    EXPECT_FALSE(air.addPhone(0x34)->advertiseManufacturer(0x027D, {1}));
    ASSERT_TRUE(w->start());
    EXPECT_EQ(w->status(), BleWatcherStatus::Started);

    air.setFailure(platform::sim::BleScanningOperation::CreateWatcher, 0x80004005);
    platform::CallResult r;
    // A failed creation returns null and leaves the code in r.
    EXPECT_EQ(tp.platform().bleScanning.createWatcher(r), nullptr);
    EXPECT_EQ(r.code, 0x80004005u);
}

TEST_F(SimBleScanningTest, ARemovedHandlerIsNotCalledAgain) {
    std::uint64_t token = 0;
    auto w = watcher(BleScanningMode::Active, token);
    ASSERT_TRUE(w->start());
    EXPECT_EQ(air.receivedHandlers(), 1);
    // Removes just the handler: the watcher was started and is not stopped, so the empty result
    // below is due to the removal.
    ASSERT_TRUE(w->removeReceived(token));
    EXPECT_EQ(air.receivedHandlers(), 0);
    air.addPhone(0x44)->advertiseManufacturer(0x027D, {1});
    EXPECT_TRUE(heard().empty());
}

TEST_F(SimBleScanningTest, PhonesHearThePcsAdvertisement) {
    auto phone = air.addPhone(0x55);
    // Nothing is on the air yet; the phone hears the PC only once the publisher below has started.
    EXPECT_TRUE(phone->hearsPc().empty());
    platform::CallResult r;
    auto publisher = tp.platform().bleAdvertising.createPublisher(r);
    ASSERT_TRUE(publisher->addManufacturerData({0x027D, {7, 7}}));
    ASSERT_TRUE(publisher->start());
    // Advertising and scanning share one world, so what the publisher sends reaches the phone
    // without a watcher.
    ASSERT_EQ(phone->hearsPc().size(), 1u);
    EXPECT_EQ(phone->hearsPc()[0].data, (std::vector<std::uint8_t>{7, 7}));
}
