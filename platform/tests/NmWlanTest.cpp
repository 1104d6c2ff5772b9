// The WLAN service over NetworkManager, against python3-dbusmock's NetworkManager on a private bus.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "networkmanager/NmNames.h"
#include "DbusTestBus.h"
#include "WifiMocks.h"
#include "dbus/SystemBus.h"
#include "dbus/BusCalls.h"
#include "networkmanager/NmWlan.h"
#include "platform/guid.h"

namespace {

namespace nm = platform::networkmanager::nm;

using namespace platform;
using namespace platform::networkmanager;
using platform::testing::DbusTestBus;
using platform::testing::NmMock;
using namespace std::chrono_literals;

constexpr const char* kAddress = "02:48:42:00:00:31";

// What a registration receives, and on which thread.
struct Heard {
    // Guards notes and threads. They are filled on the thread that delivers the notifications and
    // read on the test's thread, so every access goes through this lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WlanNotification> notes;
    std::vector<std::thread::id> threads;

    // Appends the note and the delivering thread's id under one lock, so the same index in notes
    // and threads belongs to the same delivery.
    IWlan::NotificationCallback callback() {
        return [this](const WlanNotification& n) {
            std::lock_guard lock(mutex);
            notes.push_back(n);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    // Waits for a notification with this code (and first data value, when given).
    bool waitFor(std::uint32_t code, std::optional<std::uint32_t> data = std::nullopt, std::chrono::seconds t = 10s) {
        std::unique_lock lock(mutex);
        // The predicate scans everything heard so far, so a notification that came before the call
        // still counts and cannot be missed. For the same reason a second wait for the same code
        // and data is met at once by the old entry; a test that needs a fresh one must wait for a
        // different code or value. A given data value does not match a note without data.
        return changed.wait_for(lock, t, [&] {
            for (const auto& n : notes) {
                if (n.code == code && (!data || n.firstData == data)) return true;
            }
            return false;
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return notes.size();
    }
};

// The backend took its first reading, the baseline of the changes it tells (bounded).
bool readsTheWifi(NmWlan& wlan) {
    // False means that the 30 seconds ran out, which is why callers wrap this in ASSERT_TRUE.
    return platform::testing::waitUntil([&] { return wlan.hasReading(); }, 30s);
}

// A private bus, NetworkManager's mock on it, and the backend over a connection of its own.
struct WlanRig {
    // With false, nm stays null and the bus has no NetworkManager; a test can start one later on
    // the same bus.
    explicit WlanRig(bool withNetworkManager = true) {
        if (withNetworkManager) nm = std::make_unique<NmMock>(bus);
        std::string error;
        system = dbus::SystemBus::open(bus.address(), error);
        // Throws because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        if (!system) throw std::runtime_error(error);
        calls = std::make_shared<BusCalls>(system.get());
    }
    // The order matters: the backend goes first, while its connection still works, then the event
    // loop stops, and then calls is detached while the system it points to still exists. The
    // members are destroyed only after this.
    ~WlanRig() {
        wlan.reset();
        system->stopEventLoop();
        calls->detach();
    }
    // Kept apart from the constructor so that a test can first put devices and connections on the
    // mock and decide what the backend finds at its start. The reference is good for as long as
    // the rig lives and make() is not called again.
    NmWlan& make() {
        wlan = std::make_unique<NmWlan>(calls);
        return *wlan;
    }

    // Declaration order is part of the design: bus is built first, because the mock and the
    // connection need it, and destroyed last, after everything that uses it.
    DbusTestBus bus;
    std::unique_ptr<NmMock> nm;
    std::unique_ptr<dbus::SystemBus> system;
    std::shared_ptr<BusCalls> calls;
    std::unique_ptr<NmWlan> wlan;
};

TEST(NmWlanMapping, NetworkManagerStatesReadAsTheWlanServicesStates) {
    // One row is a NetworkManager device state, a device mode and whether the radio sends. The
    // last two matter only for some states: 20 reads as NotReady or Disconnected depending on
    // sends, and 100 as Connected in mode 2 but AdHocNetworkFormed in modes 1 and 3.
    struct Case {
        std::uint32_t nm;
        std::uint32_t mode;
        bool sends;
        WlanInterfaceState expected;
    } cases[] = {
        {0, 2, true, WlanInterfaceState::NotReady},            // unknown
        {10, 2, true, WlanInterfaceState::NotReady},           // unmanaged
        {20, 2, true, WlanInterfaceState::NotReady},           // unavailable with the radio on: no firmware ...
        {20, 2, false, WlanInterfaceState::Disconnected},      // unavailable because the radio is off
        {30, 2, true, WlanInterfaceState::Disconnected},
        {40, 2, true, WlanInterfaceState::Associating},
        {50, 2, true, WlanInterfaceState::Associating},
        {60, 2, true, WlanInterfaceState::Authenticating},
        {70, 2, true, WlanInterfaceState::Connected},          // the link is up, the address comes
        {100, 2, true, WlanInterfaceState::Connected},
        {100, 3, true, WlanInterfaceState::AdHocNetworkFormed},  // an access point of the PC's own
        {100, 1, true, WlanInterfaceState::AdHocNetworkFormed},
        {110, 2, true, WlanInterfaceState::Disconnecting},
        {120, 2, true, WlanInterfaceState::Disconnected},      // failed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wlanStateOf(c.nm, c.mode, c.sends), c.expected) << c.nm << " mode " << c.mode << " sends " << c.sends;
    }
}

TEST(NmWlanMapping, FrequenciesGiveTheirChannels) {
    // The pairs follow 5 MHz steps from a base for each band: (2437 - 2407) / 5 = 6, (5180 - 5000)
    // / 5 = 36, (6415 - 5950) / 5 = 93 and (4920 - 4000) / 5 = 184. 2484 is out of step and has
    // channel 14 by itself. Channel 1 appears twice, for 2412 and 5955, so a channel alone does
    // not tell the band. Frequencies outside the known bands give 0.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {2412, 1}, {2437, 6}, {2472, 13}, {2484, 14}, {5180, 36}, {5825, 165}, {5955, 1},
        {6415, 93}, {4920, 184}, {2400, 0}, {0, 0}, {60480, 0},
    };
    for (const auto& [mhz, channel] : cases) EXPECT_EQ(channelOfFrequency(mhz), channel) << mhz;
}

TEST(NmWlanMapping, InterfaceIdsAreStableGuidsOfTheHardwareAddressElseOfTheName) {
    const std::string a = wlanInterfaceGuid("02:48:42:00:00:31", "wlan0");
    EXPECT_TRUE(Guid::parse(a).has_value()) << a;
    EXPECT_EQ(a.front(), '{');
    // The same device under another name (or the address in capitals) keeps its id.
    EXPECT_EQ(wlanInterfaceGuid("02:48:42:00:00:31", "wlp3s0"), a);
    // The same input gives the same id on a second call, so nothing random or taken from the clock
    // may go into it.
    EXPECT_EQ(wlanInterfaceGuid("02:48:42:00:00:31", "wlan0"), wlanInterfaceGuid("02:48:42:00:00:31", "wlan0"));
    // A difference in the last octet alone is enough for another id.
    EXPECT_NE(wlanInterfaceGuid("02:48:42:00:00:32", "wlan0"), a);
    // Without a permanent address the name decides.
    EXPECT_EQ(wlanInterfaceGuid("", "wlan1"), wlanInterfaceGuid("00:00:00:00:00:00", "wlan1"));
    EXPECT_NE(wlanInterfaceGuid("", "wlan1"), wlanInterfaceGuid("", "wlan2"));
}

TEST(NmWlanMapping, ChangesBecomeTheWlanServicesNotifications) {
    WlanDeviceFacts device;
    device.path = "/d/1";
    device.guid = "{G1}";
    device.interfaceName = "wlan0";
    device.nmState = 30;
    device.mode = 2;
    device.state = WlanInterfaceState::Disconnected;
    WlanFacts on{true, true, {device}};
    // Each snapshot is a copy of another with one thing changed, so a comparison shows just the
    // notifications that this change causes.
    WlanFacts off = on;
    off.softwareOn = false;
    WlanFacts connected = on;
    connected.devices[0].state = WlanInterfaceState::Connected;
    WlanFacts none{true, true, {}};

    // Reduces the notifications to pairs of code and first data value, and checks on the way that
    // each carries the ACM source. The order is kept, so the comparisons below also fix the order
    // of delivery.
    auto codes = [](const std::vector<WlanNotification>& notes) {
        std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> out;
        for (const auto& n : notes) {
            EXPECT_EQ(n.source, kWlanSourceAcm);
            out.emplace_back(n.code, n.firstData);
        }
        return out;
    };
    using Codes = std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>>;
    EXPECT_EQ(codes(wlanChanges(on, on)), Codes{});
    EXPECT_EQ(codes(wlanChanges(on, off)), (Codes{{27, 1u}}));
    EXPECT_EQ(codes(wlanChanges(off, on)), (Codes{{27, 4u}}));
    EXPECT_EQ(codes(wlanChanges(on, connected)), (Codes{{10, 0u}}));
    WlanFacts lostAndOff = off;  // the radio going off ends the connection
    // Two changes fall into one comparison here, since off holds the device as Disconnected. The
    // lost connection (21) must be told before the radio change (27).
    EXPECT_EQ(codes(wlanChanges(connected, lostAndOff)), (Codes{{21, 0u}, {27, 1u}}));
    // A new device gives its arrival alone: no radio or connection notification goes with it, and
    // there is no data value.
    EXPECT_EQ(codes(wlanChanges(none, on)), (Codes{{13, std::nullopt}}));
    EXPECT_EQ(codes(wlanChanges(on, none)), (Codes{{14, std::nullopt}}));
}

TEST(NmWlan, ListsTheWifiDevicesWithTheirIdsStatesAndRadioSwitches) {
    WlanRig rig;
    const std::string device = rig.nm->addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, kAddress);
    rig.nm->addInternet("eth0");  // a wired device is no WLAN interface
    NmWlan& wlan = rig.make();

    ASSERT_EQ(wlan.openClient(), 0u);
    std::vector<WlanInterfaceInfo> list;
    // Nothing waits for readsTheWifi here: the queries must answer right after the backend is
    // made, without its baseline.
    ASSERT_EQ(wlan.listInterfaces(list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].guid, wlanInterfaceGuid(kAddress, "wlan0"));
    EXPECT_EQ(list[0].description, "wlan0");
    EXPECT_EQ(list[0].state, WlanInterfaceState::Disconnected);
    std::vector<WlanInterfaceInfo> again;
    ASSERT_TRUE(wlan.enumInterfaces(again));
    EXPECT_EQ(again.size(), 1u);

    std::vector<WlanPhyRadioState> phys;
    ASSERT_EQ(wlan.queryRadioState(list[0].guid, phys), 0u);
    ASSERT_EQ(phys.size(), 1u);
    EXPECT_TRUE(phys[0].softwareOn);
    EXPECT_TRUE(phys[0].hardwareOn);

    // The kill switch: NetworkManager's WirelessHardwareEnabled, as its signal brings it.
    rig.nm->setProperty(NmMock::kPath, nm::kService, "WirelessHardwareEnabled", sdbus::Variant(false));
    // The switch reaches the backend through a signal, some time after setProperty, so the test
    // polls. The check for 0 comes first, so that phys.at(0) is looked at only after a query that
    // succeeded.
    ASSERT_TRUE(platform::testing::waitUntil(
        [&] { return wlan.queryRadioState(list[0].guid, phys) == 0 && !phys.at(0).hardwareOn; }, 20s));
    // The two switches are kept apart: the hardware one going off leaves the software one as it
    // was.
    EXPECT_TRUE(phys[0].softwareOn);

    // Not connected: neither channel nor connection; an unknown id is not found.
    std::uint32_t channel = 77;
    WlanConnectionInfo connection;
    EXPECT_EQ(wlan.queryChannel(list[0].guid, channel), kWlanErrorInvalidState);
    // 77 is a marker: a query that fails must leave the caller's value untouched.
    EXPECT_EQ(channel, 77u);
    EXPECT_EQ(wlan.queryCurrentConnection(list[0].guid, connection), kWlanErrorInvalidState);
    EXPECT_EQ(wlan.queryRadioState("{00000000-0000-0000-0000-000000000000}", phys), kWlanErrorNotFound);
    EXPECT_EQ(wlan.setSoftwareRadioState("{00000000-0000-0000-0000-000000000000}", 0, true), kWlanErrorNotFound);
    // The device has a single phy, so 0 is the only index accepted. A known interface with a wrong
    // index is an invalid parameter, not "not found".
    EXPECT_EQ(wlan.setSoftwareRadioState(list[0].guid, 1, true), kWlanErrorInvalidParameter);
    (void)device;
}

TEST(NmWlan, AConnectedInterfaceNamesItsProfileItsNetworkAndTheChannelOfItsAccessPoint) {
    WlanRig rig;
    const std::string device = rig.nm->addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, kAddress);
    // Connected before the backend is made, so the connection has to be found by reading the state
    // and not through a change signal. Profile name and SSID differ, so that mixing them up would
    // show. 5180 MHz is channel 36.
    rig.nm->connectWifi(device, "Home profile", "demo-net", 5180);
    NmWlan& wlan = rig.make();

    std::vector<WlanInterfaceInfo> list;
    ASSERT_EQ(wlan.listInterfaces(list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, WlanInterfaceState::Connected);
    std::uint32_t channel = 0;
    ASSERT_EQ(wlan.queryChannel(list[0].guid, channel), 0u);
    EXPECT_EQ(channel, 36u);
    WlanConnectionInfo connection;
    ASSERT_EQ(wlan.queryCurrentConnection(list[0].guid, connection), 0u);
    EXPECT_EQ(connection.profileName, "Home profile");
    EXPECT_EQ(connection.ssid, "demo-net");

    // Older releases name the access point only on the active connection.
    rig.nm->setProperty(device, nm::kWireless, "ActiveAccessPoint", sdbus::Variant(sdbus::ObjectPath("/")));
    // The device now names "/", which stands for no access point, so channel and SSID must be
    // found by way of the active connection.
    ASSERT_EQ(wlan.queryChannel(list[0].guid, channel), 0u);
    EXPECT_EQ(channel, 36u);
    ASSERT_EQ(wlan.queryCurrentConnection(list[0].guid, connection), 0u);
    EXPECT_EQ(connection.ssid, "demo-net");
}

TEST(NmWlan, SwitchingTheRadioGoesToNetworkManagerAndComesBackAsRadioNotificationsOnTheBackendsThread) {
    WlanRig rig;
    rig.nm->addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, kAddress);
    NmWlan& wlan = rig.make();
    Heard heard;
    const auto id = wlan.registerNotification(kWlanSourceAll, heard.callback());
    ASSERT_NE(id, 0u);
    std::vector<WlanInterfaceInfo> list;
    ASSERT_EQ(wlan.listInterfaces(list), 0u);
    const std::string guid = list.at(0).guid;
    // The backend reads its baseline on its own thread first.
    ASSERT_TRUE(readsTheWifi(wlan));

    // This must come after the baseline. Were the radio already off at the first reading, there
    // would be no difference to tell and the wait below would run out.
    ASSERT_EQ(wlan.setSoftwareRadioState(guid, 0, false), 0u);
    // Read without waiting: the new value must have reached NetworkManager by the time
    // setSoftwareRadioState returns.
    EXPECT_FALSE(rig.nm->property(NmMock::kPath, nm::kService, "WirelessEnabled").get<bool>());
    ASSERT_TRUE(heard.waitFor(kWlanAcmOperationalStateChange, kWlanRadioStateOff));
    std::vector<WlanPhyRadioState> phys;
    ASSERT_EQ(wlan.queryRadioState(guid, phys), 0u);
    EXPECT_FALSE(phys.at(0).softwareOn);

    // The radio switched on from elsewhere, announced the way older releases do.
    rig.nm->setLegacyProperty(NmMock::kPath, nm::kService, "WirelessEnabled", sdbus::Variant(true));
    ASSERT_TRUE(heard.waitFor(kWlanAcmOperationalStateChange, kWlanRadioStateOn));
    {
        // The block ends before the registration does. unregisterNotification waits for a running
        // callback, and that callback needs this mutex, so holding it across the call could
        // deadlock.
        std::lock_guard lock(heard.mutex);
        for (const auto& n : heard.notes) EXPECT_EQ(n.interfaceGuid, guid);
        // Holds for the switch made from this thread too: the callback is not run from inside
        // setSoftwareRadioState.
        for (const auto& t : heard.threads) EXPECT_NE(t, std::this_thread::get_id());
    }
    EXPECT_TRUE(wlan.unregisterNotification(id));
    // An id that has already ended is reported as false.
    EXPECT_FALSE(wlan.unregisterNotification(id));
}

TEST(NmWlan, TheKillSwitchAndConnectionsMadeAndLostAreNotified) {
    WlanRig rig;
    const std::string device = rig.nm->addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, kAddress);
    NmWlan& wlan = rig.make();
    Heard heard;
    ASSERT_NE(wlan.registerNotification(kWlanSourceAcm, heard.callback()), 0u);
    ASSERT_TRUE(readsTheWifi(wlan));

    rig.nm->connectWifi(device, "Home profile", "demo-net", 2437);
    ASSERT_TRUE(heard.waitFor(kWlanAcmConnectionComplete));
    // Only the device state changes here, and that alone must be enough for the disconnect to be
    // told.
    rig.nm->setDeviceState(device, nm::kDeviceDisconnected);
    ASSERT_TRUE(heard.waitFor(kWlanAcmDisconnected));
    // The hardware switch is told with the same code and values as the software one; a listener
    // cannot tell them apart by the notification.
    rig.nm->setProperty(NmMock::kPath, nm::kService, "WirelessHardwareEnabled", sdbus::Variant(false));
    ASSERT_TRUE(heard.waitFor(kWlanAcmOperationalStateChange, kWlanRadioStateOff));

    // A registration for other sources hears none of it.
    Heard other;
    ASSERT_NE(wlan.registerNotification(0x0004, other.callback()), 0u);
    rig.nm->setProperty(NmMock::kPath, nm::kService, "WirelessHardwareEnabled", sdbus::Variant(true));
    // Shows that the change was told at all; without this wait a count of zero would prove
    // nothing.
    ASSERT_TRUE(heard.waitFor(kWlanAcmOperationalStateChange, kWlanRadioStateOn));
    EXPECT_EQ(other.count(), 0u);
}

TEST(NmWlan, UnregisteringWaitsForACallbackThatRunsAndEndsTheDeliveries) {
    WlanRig rig;
    rig.nm->addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, kAddress);
    NmWlan& wlan = rig.make();
    ASSERT_TRUE(readsTheWifi(wlan));

    // The two promises hold the callback at a known point: entered tells the test that it runs,
    // release lets it go on.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    const auto id = wlan.registerNotification(kWlanSourceAll, [&](const WlanNotification&) {
        // Only the first call blocks. The counter also keeps set_value to one call, as a second
        // one on the same promise would throw.
        if (calls.fetch_add(1) == 0) {
            entered.set_value();
            released.wait();
        }
    });
    rig.nm->setProperty(NmMock::kPath, nm::kService, "WirelessEnabled", sdbus::Variant(false));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    // Needs a thread of its own: the call blocks until the callback ends, and the callback ends
    // only when this thread releases it.
    std::thread unregistering([&] {
        EXPECT_TRUE(wlan.unregisterNotification(id));
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "unregister returned while the callback ran";
    // Must come before join(), or the two threads would wait for each other for good.
    release.set_value();
    unregistering.join();
    EXPECT_TRUE(returned.load());

    // The next change reaches a registration made before it, and not the ended one.
    Heard witness;
    const auto witnessId = wlan.registerNotification(kWlanSourceAll, witness.callback());
    rig.nm->setProperty(NmMock::kPath, nm::kService, "WirelessEnabled", sdbus::Variant(true));
    ASSERT_TRUE(witness.waitFor(kWlanAcmOperationalStateChange, kWlanRadioStateOn));
    // Still the one call from before: the witness heard the change, the ended registration did
    // not.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(wlan.unregisterNotification(witnessId));

    // A callback may end its own registration without waiting for itself.
    std::promise<bool> ended;
    // Atomic because this thread stores the id and the backend's thread reads it. The radio is
    // switched only after the store, so that change finds the real id in the callback.
    std::atomic<IWlan::RegistrationId> self{0};
    std::atomic<bool> once{false};
    self = wlan.registerNotification(kWlanSourceAll, [&](const WlanNotification&) {
        // exchange lets only the first call through, since the promise can be set just once.
        if (!once.exchange(true)) ended.set_value(wlan.unregisterNotification(self.load()));
    });
    rig.nm->setProperty(NmMock::kPath, nm::kService, "WirelessEnabled", sdbus::Variant(false));
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(NmWlan, WithoutNetworkManagerThereIsNoInterfaceUntilItComes) {
    WlanRig rig(false);
    NmWlan& wlan = rig.make();
    EXPECT_EQ(wlan.openClient(), kWlanErrorServiceNotActive);
    std::vector<WlanInterfaceInfo> list;
    EXPECT_EQ(wlan.listInterfaces(list), kWlanErrorServiceNotActive);
    EXPECT_FALSE(wlan.enumInterfaces(list));
    Heard heard;
    // Registering succeeds although the service is not there, so a client can wait for it to come.
    ASSERT_NE(wlan.registerNotification(kWlanSourceAll, heard.callback()), 0u);
    // Finding no NetworkManager counts as a reading too. This empty baseline is what the device's
    // arrival is later compared with.
    ASSERT_TRUE(readsTheWifi(wlan));

    // NetworkManager starts later with a Wi-Fi device: the interface arrives.
    NmMock nm(rig.bus);
    // The local nm hides the namespace alias of the same name, yet nm::kDeviceDisconnected still
    // works: before "::" the lookup ignores variables.
    nm.addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, kAddress);
    ASSERT_TRUE(heard.waitFor(kWlanAcmInterfaceArrival));
    ASSERT_EQ(wlan.listInterfaces(list), 0u);
    EXPECT_EQ(list.size(), 1u);

    // And it ends: the interface is gone.
    rig.bus.stopMock(NmMock::kService);
    ASSERT_TRUE(heard.waitFor(kWlanAcmInterfaceRemoval));
    // The backend goes back to its first answer once the service has left the bus; an earlier
    // success is not remembered.
    EXPECT_EQ(wlan.openClient(), kWlanErrorServiceNotActive);
}

TEST(NmWlan, WithoutABusNothingIsThereAndNothingCanBeRegistered) {
    // A null bus stands for a machine where no system bus could be opened. The backend must still
    // be constructible and answer with errors.
    auto calls = std::make_shared<BusCalls>(nullptr);
    NmWlan wlan(calls);
    EXPECT_EQ(wlan.openClient(), kWlanErrorServiceNotActive);
    std::vector<WlanInterfaceInfo> list;
    EXPECT_FALSE(wlan.enumInterfaces(list));
    // 0 is the id that means "not registered". This differs from a missing NetworkManager, where
    // registering works because the service may still come.
    EXPECT_EQ(wlan.registerNotification(kWlanSourceAll, [](const WlanNotification&) {}), 0u);
}

}  // namespace
