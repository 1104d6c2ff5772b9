// The run's Wi-Fi on NetworkManager and wpa_supplicant: the host puts its areas there when the
// settings ask for the system services (or for the Wi-Fi only, beside a simulated world).
#include <gtest/gtest.h>

#include "networkmanager/NmNames.h"
#include "DbusTestBus.h"
#include "TestPlatform.h"
#include "WifiMocks.h"
#include "dbus/SystemBus.h"
#include "networkmanager/WifiServices.h"
#include "platform/Platform.h"
#include "platform/sim_world.h"

namespace {

namespace nm = platform::networkmanager::nm;

using namespace platform;
using platform::testing::DbusTestBus;
using platform::testing::NmMock;
using platform::testing::TestPlatform;
using platform::testing::WpaMock;


// The areas a host answers from, over a test bus with NetworkManager and wpa_supplicant.
void expectWifiFromTheMocks(Platform& p) {
    // Puts one question to each of the four Wi-Fi areas. An ASSERT that fails here leaves only
    // this helper, and the calling test goes on.
    std::vector<WlanInterfaceInfo> list;
    ASSERT_TRUE(p.wlan.enumInterfaces(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].description, "wlan0");
    std::shared_ptr<ITetheringManager> manager;
    EXPECT_TRUE(p.tethering.managerForInternetConnection(manager).ok());
    std::vector<AdapterInfo> adapters;
    // The adapter list reports success as 0, unlike the calls above that give true or ok().
    ASSERT_EQ(p.adapters.listAdapters(adapters), 0u);
    ASSERT_FALSE(adapters.empty());
    // The Wi-Fi Direct adapter comes after the PC's other ones, so the last entry is the one to
    // look at.
    EXPECT_EQ(adapters.back().description, "Microsoft Wi-Fi Direct Virtual Adapter");
    std::shared_ptr<IWfdAdvertisementPublisher> publisher;
    EXPECT_TRUE(p.wifiDirect.createAdvertisementPublisher(publisher).ok());
}

// A test bus with a Wi-Fi device, an internet connection and wpa_supplicant's P2P device.
struct WifiBus {
    WifiBus() {
        // Before "::" only a namespace or type is looked up, so nm::kDeviceDisconnected is the
        // constant's namespace although nm alone is the mock below.
        nm.addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, "02:48:42:00:00:31");
        nm.addInternet("eth0");
    }
    // The bus must stay the first member: both mocks are built on it, and members are destroyed in
    // reverse order, so it outlives them.
    DbusTestBus bus;
    NmMock nm{bus};
    WpaMock wpa{bus};
};

TEST(WifiServices, TheHostsWifiAreasAnswerFromNetworkManagerAndWpaSupplicant) {
    // Declared before the host, so the bus and the mocks are still there while the host is torn
    // down.
    WifiBus wifi;
    DbusTestBus& bus = wifi.bus;
    TestPlatform t([](PlatformHost&) {}, [&](Settings& s) {
        s.systemServices = true;
        s.systemBusAddress = bus.address();
    });
    ASSERT_NE(t.host().systemServices(), nullptr);
    // The host's backends sent their first reads; the start-up report waits for the answers.
    EXPECT_FALSE(t.host().systemAreas().empty());
    expectWifiFromTheMocks(t.platform());
}

TEST(WifiServices, BesideASimulatedWorldOnlyTheWifiIsTheSystemsOwn) {
    WifiBus wifi;
    DbusTestBus& bus = wifi.bus;
    TestPlatform t([](PlatformHost&) {}, [&](Settings& s) {
        // Only systemWifi is set here, not systemServices, which is what leaves the other areas
        // with the simulated world.
        s.systemWifi = true;
        s.systemBusAddress = bus.address();
    });
    expectWifiFromTheMocks(t.platform());
    // Bluetooth stays the simulated world's.
    EXPECT_EQ(&t.platform().bluetooth, &static_cast<IBluetooth&>(t.host().simWorld().bluetooth()));
}

TEST(WifiServices, WhatAMissingServiceCostsIsOneLine) {
    // The bus starts empty and the services come and go one at a time: neither, wpa_supplicant
    // alone, both, NetworkManager alone, and at last no bus at all.
    DbusTestBus bus;
    std::string error;
    auto system = dbus::SystemBus::open(bus.address(), error);
    ASSERT_NE(system, nullptr) << error;
    // This host only lends its adapters to the WifiServices objects built below.
    TestPlatform t;
    {
        // Held in an inner scope because it works with a plain pointer to the system bus: it must
        // be gone before the event loop is stopped below.
        networkmanager::WifiServices wifi(system.get(), t.platform().adapters);
        const std::string both = wifi.presence().missing;
        EXPECT_EQ(wifi.presence().backends, "");
        EXPECT_NE(both.find("org.freedesktop.NetworkManager"), std::string::npos) << both;
        EXPECT_NE(both.find("fi.w1.wpa_supplicant1"), std::string::npos) << both;
        EXPECT_NE(both.find("no mobile hotspot"), std::string::npos) << both;
        std::vector<WlanInterfaceInfo> list;
        // Without the services the areas still exist and can be called; they answer with a
        // failure.
        EXPECT_FALSE(wifi.wlan().enumInterfaces(list));
        std::shared_ptr<ITetheringManager> manager;
        EXPECT_FALSE(wifi.tethering().managerForInternetConnection(manager).ok());

        WpaMock wpa(bus);
        // The same object is asked again after the mock appeared, so presence() has to follow the
        // bus and not repeat what it found when it was built.
        const auto noNm = wifi.presence();
        EXPECT_NE(noNm.missing.find("NetworkManager"), std::string::npos) << noNm.missing;
        // The line must name only what is absent; a service that is there moves to backends.
        EXPECT_EQ(noNm.missing.find("wpa_supplicant"), std::string::npos) << noNm.missing;
        EXPECT_EQ(noNm.backends, "wpa_supplicant (fi.w1.wpa_supplicant1)");

        NmMock nm(bus);
        EXPECT_EQ(wifi.presence().missing, "");
        EXPECT_EQ(wifi.presence().backends,
                  "NetworkManager (org.freedesktop.NetworkManager) and wpa_supplicant (fi.w1.wpa_supplicant1)");
        // NetworkManager's mock is still up, so the line now has only wpa_supplicant and what its
        // absence costs to tell.
        bus.stopMock(WpaMock::kService);
        const std::string noWpa = wifi.presence().missing;
        EXPECT_NE(noWpa.find("wpa_supplicant"), std::string::npos) << noWpa;
        EXPECT_NE(noWpa.find("no Wi-Fi Direct"), std::string::npos) << noWpa;
    }
    system->stopEventLoop();
    // A null bus is allowed: the object is built all the same, names the missing bus as the
    // reason, and its calls fail.
    networkmanager::WifiServices without(nullptr, t.platform().adapters);
    EXPECT_NE(without.presence().missing.find("no system bus"), std::string::npos);
    std::vector<WlanInterfaceInfo> list;
    EXPECT_FALSE(without.wlan().enumInterfaces(list));
}

}  // namespace
