/*
 * Checks the simulated WLAN service through the platform's IWlan interface, with the simulator
 * object changing the hardware side and injecting events and failures. Notifications are delivered
 * on the world's own thread, so tests collect them in a locked recorder or in atomics. Where they
 * count notifications, they call drain() first. The last test builds a new world for each case and
 * follows the loss of the last radio into the hotspot and Wi-Fi Direct.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "TestPlatform.h"
#include "platform/sim_world.h"

using namespace std::chrono_literals;
using platform::WlanNotification;
using platform::testing::waitUntil;

namespace {

// Collects notifications on the delivering thread for the test thread to read. The callback keeps
// a bare pointer to the recorder, so it has to be unregistered before the recorder goes out of
// scope.
struct Recorder {
    std::mutex mutex;
    std::vector<WlanNotification> seen;
    std::vector<std::thread::id> threads;

    platform::IWlan::NotificationCallback callback() {
        return [this](const WlanNotification& n) {
            std::lock_guard lock(mutex);
            // Both vectors grow under one lock, so entry i of threads belongs to entry i of seen.
            seen.push_back(n);
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Returns a copy made under the lock, so the caller can look through it while further
    // notifications arrive.
    std::vector<WlanNotification> get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

struct SimWlanTest : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWlan& wlan = tp.host().simWorld().wlan();
    // To be called before counting notifications: once it has returned true, an absent
    // notification was not sent, rather than being still on its way.
    bool drain() { return tp.host().simWorld().drain(); }
};

}  // namespace

TEST_F(SimWlanTest, InterfacesComeAndGo) {
    std::vector<platform::WlanInterfaceInfo> list;
    // A PC without interfaces is no error: the call succeeds and the list is empty.
    ASSERT_TRUE(tp.platform().wlan.enumInterfaces(list));
    EXPECT_TRUE(list.empty());
    wlan.addInterface({"{1}", "Wi-Fi"});
    wlan.addInterface({"{2}", "Wi-Fi 2"});
    ASSERT_TRUE(tp.platform().wlan.enumInterfaces(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].description, "Wi-Fi 2");
    EXPECT_TRUE(wlan.removeInterface("{1}"));
    EXPECT_FALSE(wlan.removeInterface("{1}"));
    // The same vector goes from two entries to one, so the call replaces the contents instead of
    // appending to them.
    ASSERT_TRUE(tp.platform().wlan.enumInterfaces(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].guid, "{2}");

    // Interface {2} is still present, yet enumeration fails and registration returns 0, the id
    // that stands for no registration.
    wlan.setServiceAvailable(false);
    EXPECT_FALSE(tp.platform().wlan.enumInterfaces(list));
    EXPECT_EQ(tp.platform().wlan.registerNotification(platform::kWlanSourceAll, [](const WlanNotification&) {}), 0u);
}

TEST_F(SimWlanTest, RadioSwitchesArriveAsOperationalStateChangesOnTheWorldThread) {
    wlan.addInterface({"{1}", "Wi-Fi"});
    Recorder rec;
    const auto id = tp.platform().wlan.registerNotification(platform::kWlanSourceAll, rec.callback());
    ASSERT_NE(id, 0u);

    wlan.setRadioOn(false);
    wlan.setRadioOn(false);  // no change, no notification
    wlan.setRadioOn(true);
    ASSERT_TRUE(drain());
    const auto seen = rec.get();
    // Three switch calls give two notifications, because the second "off" changes nothing.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].source, platform::kWlanSourceAcm);
    EXPECT_EQ(seen[0].code, 27u);
    EXPECT_EQ(seen[0].interfaceGuid, "{1}");
    // The first datum carries the new radio state: 1 after switching off, then 4 after switching
    // on, in the order of the calls.
    EXPECT_EQ(seen[0].firstData, 1u);
    EXPECT_EQ(seen[1].firstData, 4u);
    EXPECT_NE(rec.threads[0], std::this_thread::get_id());
    EXPECT_TRUE(tp.platform().wlan.unregisterNotification(id));
    // An id can be given back once; the second attempt finds no registration and says so.
    EXPECT_FALSE(tp.platform().wlan.unregisterNotification(id));
}

TEST_F(SimWlanTest, RawNotificationsReachOnlyTheRegisteredSources) {
    Recorder acm, all;
    const auto a = tp.platform().wlan.registerNotification(platform::kWlanSourceAcm, acm.callback());
    const auto b = tp.platform().wlan.registerNotification(platform::kWlanSourceAll, all.callback());
    // A source other than kWlanSourceAcm: it reaches the recorder registered for all sources and
    // passes by the other one.
    wlan.injectNotification({0x4, 5, "{x}", 9u});
    // A notification may come without data. It must arrive with firstData empty, not as a zero.
    wlan.injectNotification({platform::kWlanSourceAcm, 27, "{x}", std::nullopt});
    ASSERT_TRUE(drain());
    ASSERT_EQ(acm.get().size(), 1u);
    EXPECT_FALSE(acm.get()[0].firstData.has_value());
    EXPECT_EQ(all.get().size(), 2u);

    tp.platform().wlan.unregisterNotification(a);
    // After a is unregistered, only the other recorder moves: the counts go from 1 and 2 to 1 and
    // 3.
    wlan.injectNotification({platform::kWlanSourceAcm, 27, "{x}", 4u});
    ASSERT_TRUE(drain());
    EXPECT_EQ(acm.get().size(), 1u);
    EXPECT_EQ(all.get().size(), 3u);
    tp.platform().wlan.unregisterNotification(b);
}

TEST_F(SimWlanTest, UnregisteringWaitsForARunningCallbackAndWorksFromInsideOne) {
    std::atomic<bool> inside{false}, release{false}, unregistered{false};
    const auto id = tp.platform().wlan.registerNotification(platform::kWlanSourceAll, [&](const WlanNotification&) {
        inside = true;
        // Keeps the callback running, and with it the delivering thread, until the test sets
        // release.
        waitUntil([&] { return release.load(); });
    });
    wlan.injectNotification({platform::kWlanSourceAcm, 27, "{x}", 4u});
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
    // Needs a thread of its own: unregistering blocks until the callback ends, and the callback
    // ends only after this test sets release, so calling it here would stall both.
    std::thread t([&] {
        tp.platform().wlan.unregisterNotification(id);
        unregistered = true;
    });
    // Leaves time in which an unregistration that did not wait would have returned and set the
    // flag.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(unregistered.load());  // the callback still runs
    release = true;
    t.join();
    EXPECT_TRUE(unregistered.load());

    std::atomic<int> calls{0};
    platform::IWlan::RegistrationId self = 0;
    std::atomic<bool> selfSet{false};
    self = tp.platform().wlan.registerNotification(platform::kWlanSourceAll, [&](const WlanNotification&) {
        ++calls;
        // The callback may run on the world's thread before registerNotification has returned its
        // id here. Waiting for selfSet, which is set after the assignment, makes sure that self
        // holds the real id.
        waitUntil([&] { return selfSet.load(); });
        // Called from inside the callback, this must not wait for the callback to finish, or it
        // would wait for itself.
        tp.platform().wlan.unregisterNotification(self);
    });
    selfSet = true;
    wlan.injectNotification({platform::kWlanSourceAcm, 27, "{x}", 4u});
    // May already be queued when the first callback unregisters itself. It must still be dropped,
    // so calls stays at 1.
    wlan.injectNotification({platform::kWlanSourceAcm, 27, "{x}", 1u});
    ASSERT_TRUE(drain());
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(SimWlanTest, EachInterfaceHasItsOwnRadioAndConnection) {
    using platform::WlanInterfaceState;
    wlan.addInterface({"{1}", "Wi-Fi"});
    wlan.addInterface({"{2}", "Wi-Fi 2", WlanInterfaceState::NotReady});
    Recorder rec;
    const auto id = tp.platform().wlan.registerNotification(platform::kWlanSourceAll, rec.callback());
    platform::IWlan& api = tp.platform().wlan;

    std::vector<platform::WlanPhyRadioState> phys;
    ASSERT_EQ(api.queryRadioState("{1}", phys), 0u);
    ASSERT_EQ(phys.size(), 1u);
    EXPECT_TRUE(phys[0].softwareOn && phys[0].hardwareOn);
    EXPECT_EQ(api.queryRadioState("{none}", phys), platform::kWlanErrorNotFound);

    // Not connected: no connection and no channel to read.
    platform::WlanConnectionInfo conn;
    std::uint32_t channel = 99;
    EXPECT_EQ(api.queryCurrentConnection("{1}", conn), platform::kWlanErrorInvalidState);
    EXPECT_EQ(api.queryChannel("{1}", channel), platform::kWlanErrorInvalidState);
    // A failed query leaves the output alone: the 99 set beforehand is still there.
    EXPECT_EQ(channel, 99u);

    // The profile name and the network name differ on purpose, so that mixing up the two fields
    // would show.
    ASSERT_TRUE(wlan.connect("{1}", {"Home", "HomeNet"}, 11));
    std::vector<platform::WlanInterfaceInfo> list;
    ASSERT_EQ(api.listInterfaces(list), 0u);
    EXPECT_EQ(list[0].state, WlanInterfaceState::Connected);
    EXPECT_EQ(list[1].state, WlanInterfaceState::NotReady);
    ASSERT_EQ(api.queryCurrentConnection("{1}", conn), 0u);
    EXPECT_EQ(conn.profileName, "Home");
    EXPECT_EQ(conn.ssid, "HomeNet");
    ASSERT_EQ(api.queryChannel("{1}", channel), 0u);
    EXPECT_EQ(channel, 11u);

    // The hardware switch of one interface: its radio stops and it loses its network.
    ASSERT_TRUE(wlan.setHardwareRadioOn("{1}", false));
    EXPECT_FALSE(wlan.interfaceRadioOn("{1}"));
    EXPECT_TRUE(wlan.interfaceRadioOn("{2}"));
    ASSERT_EQ(api.listInterfaces(list), 0u);
    // The network is lost but the interface stays listed, now as Disconnected.
    EXPECT_EQ(list[0].state, WlanInterfaceState::Disconnected);
    EXPECT_FALSE(wlan.connect("{1}", {"Home", "Home"}, 1));  // no network without a radio
    // The software switch alone does not bring it back.
    ASSERT_EQ(api.setSoftwareRadioState("{1}", 0, true), 0u);
    // A radio counts as on only when both its software and hardware switches are on.
    EXPECT_FALSE(wlan.interfaceRadioOn("{1}"));
    ASSERT_TRUE(wlan.setHardwareRadioOn("{1}", true));

    // Switching the software radio through the service.
    ASSERT_EQ(api.setSoftwareRadioState("{2}", 0, false), 0u);
    EXPECT_FALSE(wlan.interfaceRadioOn("{2}"));
    // The second argument is the index of the radio. Index 1 does not exist here, so the call is
    // refused and adds no notification.
    EXPECT_EQ(api.setSoftwareRadioState("{2}", 1, true), platform::kWlanErrorInvalidParameter);
    ASSERT_EQ(api.setSoftwareRadioState("{2}", 0, true), 0u);
    ASSERT_TRUE(drain());
    const auto seen = rec.get();
    // The four are {1} off and on by hardware, then {2} off and on by software. Connecting,
    // setting the software switch while the hardware one is off, and the refused index add none.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].interfaceGuid, "{1}");
    EXPECT_EQ(seen[0].firstData, platform::kWlanRadioStateOff);
    EXPECT_EQ(seen[1].firstData, platform::kWlanRadioStateOn);
    EXPECT_EQ(seen[2].interfaceGuid, "{2}");
    EXPECT_EQ(seen[2].firstData, platform::kWlanRadioStateOff);
    EXPECT_EQ(seen[3].firstData, platform::kWlanRadioStateOn);
    api.unregisterNotification(id);
}

TEST_F(SimWlanTest, InjectedFailuresAnswerWithTheServiceErrorCode) {
    using platform::WlanOperation;
    wlan.addInterface({"{1}", "Wi-Fi"});
    platform::IWlan& api = tp.platform().wlan;
    std::vector<platform::WlanInterfaceInfo> list;
    std::vector<platform::WlanPhyRadioState> phys;

    wlan.setFailure(WlanOperation::SetRadioState, platform::kWlanErrorAccessDenied);
    EXPECT_EQ(api.setSoftwareRadioState("{1}", 0, false), platform::kWlanErrorAccessDenied);
    // The refused switch must leave the radio as it was, not just report the error.
    EXPECT_TRUE(wlan.interfaceRadioOn("{1}"));
    wlan.setFailure(WlanOperation::SetRadioState, 0);

    // The failure belongs to enumeration alone, so opening a client still works. listInterfaces
    // passes the code 8 on as it is, while enumInterfaces only shows that it failed.
    wlan.setFailure(WlanOperation::Enumerate, 8);
    EXPECT_EQ(api.openClient(), 0u);
    EXPECT_EQ(api.listInterfaces(list), 8u);
    EXPECT_FALSE(api.enumInterfaces(list));
    wlan.setFailure(WlanOperation::Enumerate, 0);

    // Without the service nothing can be asked.
    wlan.setServiceAvailable(false);
    EXPECT_EQ(api.openClient(), platform::kWlanErrorServiceNotActive);
    EXPECT_EQ(api.queryRadioState("{1}", phys), platform::kWlanErrorServiceNotActive);
    wlan.setServiceAvailable(true);
    EXPECT_EQ(api.queryRadioState("{1}", phys), 0u);
}

TEST(SimWlanRadioOff, WithNoRadioLeftTheHotspotAndTheWifiDirectGroupEnd) {
    struct Case {
        const char* what;
        std::function<void(platform::sim::SimWlan&)> switchOff;
    } cases[] = {
        {"the software switch of every interface", [](platform::sim::SimWlan& w) { w.setRadioOn(false); }},
        {"the hardware switch", [](platform::sim::SimWlan& w) { w.setHardwareRadioOn("{w1}", false); }},
        {"the service's own switch",
         [](platform::sim::SimWlan& w) { EXPECT_EQ(w.setSoftwareRadioState("{w1}", 0, false), 0u); }},
    };
    for (const auto& c : cases) {
        // A new world for each row, since the previous row left its only interface without a
        // radio. With a single interface, switching it off leaves no radio at all.
        platform::testing::TestPlatform fresh;
        auto& world = fresh.host().simWorld();
        world.wlan().addInterface({"{w1}", "Wi-Fi"});
        world.tethering().setInternetConnection(true);
        world.tethering().setOn(true);
        std::shared_ptr<platform::IWfdAdvertisementPublisher> publisher;
        ASSERT_TRUE(world.wifiDirect().createAdvertisementPublisher(publisher));
        std::atomic<int> aborted{0};
        platform::WfdEventToken token{};
        // Adds 1 for Aborted and 0 for any other status, so the Started-like steps in between do
        // not disturb the count.
        ASSERT_TRUE(publisher->addStatusChanged(
            [&](platform::WfdPublisherStatus s, int) { aborted += s == platform::WfdPublisherStatus::Aborted; },
            token));
        ASSERT_TRUE(publisher->start());
        ASSERT_TRUE(world.wifiDirect().advertising());

        c.switchOff(world.wlan());
        // The hotspot is already off when the switch call returns, whereas the publisher learns of
        // the end through an event and has to be waited for.
        EXPECT_EQ(world.tethering().state(), platform::TetheringState::Off) << c.what;
        EXPECT_TRUE(waitUntil([&] { return aborted.load() == 1; })) << c.what;
    }
}
