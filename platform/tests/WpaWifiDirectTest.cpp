// Wi-Fi Direct as group owner over wpa_supplicant's P2P interface, against a wpa_supplicant mock
// (python3-dbusmock, objects added by the test) on a private bus.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>

#include "DbusTestBus.h"
#include "EnvGuard.h"
#include "WifiMocks.h"
#include "HeldReadings.h"
#include "KernelLinks.h"
#include "networkmanager/AddedLinks.h"
#include "StandInDnsmasq.h"
#include "dbus/SystemBus.h"
#include "dbus/BusCalls.h"
#include "networkmanager/NmNames.h"
#include "networkmanager/GroupDhcp.h"
#include "networkmanager/WpaWifiDirect.h"
#include "NetNamespaceSupport.h"
#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "platform/portable_device.h"
#include "platform/safe_files.h"
#include "platform/tethering.h"

namespace {

using namespace platform;
using namespace platform::networkmanager;
using platform::testing::DbusTestBus;
using platform::testing::HeldReadings;
using platform::testing::NmMock;
using platform::testing::TempDir;
using platform::testing::WpaMock;
using platform::testing::KernelLinks;
using platform::testing::StandInDnsmasq;
using platform::testing::fileText;
using namespace std::chrono_literals;

constexpr const char* kPhone = "02:A1:B2:C3:D4:05";
constexpr const char* kPhoneLower = "02:a1:b2:c3:d4:05";

// Adapters of the PC without the Wi-Fi Direct one.
class FixedAdapters final : public IAdapters {
public:
    std::uint32_t listAdapters(std::vector<AdapterInfo>& out) override {
        AdapterInfo wired;
        wired.name = "eth0";
        wired.description = "eth0";
        wired.type = AdapterType::Ethernet;
        wired.mac = {2, 0, 0, 0, 0, 1};
        out = {wired};
        return 0;
    }
};

// What the handlers hear, in order, and on which thread. Copies share one record and each handler
// holds a copy: the backend may report until it goes, which can be after the test's own Events.
struct Events {
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> seen;
        std::vector<std::thread::id> threads;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();

    void add(std::string what) const {
        std::lock_guard lock(record->mutex);
        record->seen.push_back(std::move(what));
        record->threads.push_back(std::this_thread::get_id());
        record->changed.notify_all();
    }
    // Whether `what` was heard within t; a failure names all that was heard.
    ::testing::AssertionResult waitFor(const std::string& what, std::chrono::seconds t = 10s) const {
        std::unique_lock lock(record->mutex);
        if (record->changed.wait_for(lock, t, [&] {
                return std::find(record->seen.begin(), record->seen.end(), what) != record->seen.end();
            })) {
            return ::testing::AssertionSuccess() << "heard " << what;
        }
        std::string heard;
        for (const auto& s : record->seen) heard += (heard.empty() ? "" : ", ") + s;
        return ::testing::AssertionFailure() << "no " << what << " within " << t.count() << " s; heard: "
                                             << (heard.empty() ? std::string("nothing") : heard);
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(record->mutex);
        return record->seen;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(record->mutex);
        return record->threads;
    }
};

std::string nameOf(WfdPublisherStatus s) {
    switch (s) {
        case WfdPublisherStatus::Started: return "Started";
        case WfdPublisherStatus::Stopped: return "Stopped";
        case WfdPublisherStatus::Aborted: return "Aborted";
        case WfdPublisherStatus::Created: return "Created";
        default: return "Other";
    }
}

// A publisher's start that fails says why.
::testing::AssertionResult startsOk(IWfdAdvertisementPublisher& p) {
    const CallResult r = p.start();
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the start failed (" << r.code << "): " << r.message;
}

// wpa_supplicant's P2P device on wlan1.
WpaMock::Options wlan1() {
    WpaMock::Options o;
    o.deviceInterface = "wlan1";
    return o;
}

struct WfdRig {
    explicit WfdRig(std::optional<WpaMock::Options> options = wlan1(), GroupDhcp::Options dhcp = {},
                    GroupLinks links = {}) {
        if (options) wpa = std::make_unique<WpaMock>(bus, *options);
        std::string error;
        system = dbus::SystemBus::open(bus.address(), error);
        if (!system) throw std::runtime_error(error);
        calls = std::make_shared<BusCalls>(system.get());
        // The kernel's address of the P2P device's interface.
        std::filesystem::create_directories(neighbours.path() / "net" / "wlan1");
        std::ofstream(neighbours.path() / "net" / "wlan1" / "address") << "02:48:42:00:00:09\n";
        direct = std::make_unique<WpaWifiDirect>(calls, neighbours.path() / "arp", neighbours.path() / "net",
                                                 std::move(dhcp), std::move(links));
        std::ofstream(neighbours.path() / "arp")
            << "IP address       HW type     Flags       HW address            Mask     Device\n";
    }
    ~WfdRig() {
        direct.reset();
        system->stopEventLoop();
        calls->detach();
    }
    void neighbour(const std::string& ip, const std::string& mac, const std::string& flags, const std::string& dev) {
        std::ofstream(neighbours.path() / "arp", std::ios::app)
            << ip << "     0x1         " << flags << "         " << mac << "     *        " << dev << "\n";
    }
    std::shared_ptr<IWfdAdvertisementPublisher> publisher(const Events& events) {
        // The backend's first reading of wpa_supplicant names the P2P device that a start needs;
        // on a busy machine it may still be under way here. A test whose wpa_supplicant offers
        // none goes on after the bound as before.
        if (wpa) platform::testing::waitUntil([&] { return direct->p2pDevice().has_value(); }, 20s);
        std::shared_ptr<IWfdAdvertisementPublisher> p;
        EXPECT_TRUE(direct->createAdvertisementPublisher(p).ok());
        EXPECT_TRUE(p->setAutonomousGroupOwnerEnabled(true).ok());
        WfdEventToken token = 0;
        EXPECT_TRUE(p->addStatusChanged([events](WfdPublisherStatus s, int) { events.add(nameOf(s)); }, token).ok());
        return p;
    }

    DbusTestBus bus;
    std::unique_ptr<WpaMock> wpa;
    TempDir neighbours;
    std::unique_ptr<dbus::SystemBus> system;
    std::shared_ptr<BusCalls> calls;
    std::unique_ptr<WpaWifiDirect> direct;
};

// wpa_supplicant's P2P device on wlan1, which NetworkManager manages: a group GroupAdd makes is
// dropped by NetworkManager a moment after it starts.
WpaMock::Options managedWlan1() {
    WpaMock::Options o = wlan1();
    o.networkManagerDropsGroups = true;
    return o;
}

// A PC whose NetworkManager manages wlan1, the radio of wpa_supplicant's P2P device.
struct ManagedRadioRig {
    explicit ManagedRadioRig(WpaMock::Options options = managedWlan1(), bool managed = true)
        : rig(options, {}, kernel.links()), nm(rig.bus) {
        radio = nm.addWifiDevice("wifi1", "wlan1", nm::kDeviceDisconnected, "02:48:42:00:00:09");
        if (!managed) nm.setProperty(radio, nm::kDevice, "Managed", sdbus::Variant(false));
        kernel.nm = &nm;
        kernel.netClass = netClass();
    }
    std::filesystem::path netClass() const { return rig.neighbours.path() / "net"; }
    ~ManagedRadioRig() {
        // The backend ends first: it removes an interface of its own while NetworkManager is there.
        rig.direct.reset();
        kernel.nm = nullptr;
    }

    KernelLinks kernel;
    WfdRig rig;
    NmMock nm;
    std::string radio;
};

// The group goes where the radio's station is, where the regulatory domain lets an access point
// start there; a station on a 5 GHz channel a PC without a country set may not start one on puts
// the group on 2.4 GHz channel 6 where the radio runs two channels at once, and the log says so; a
// radio that runs one at a time can run it nowhere, and the start is refused with that reason.
TEST(WpaWifiDirect, TheGroupStartsOnTheStationsChannelOnlyWhereTheDomainAllowsAnAccessPoint) {
    struct Case {
        const char* what;
        std::uint32_t station;
        std::vector<std::uint32_t> allowed;
        std::uint32_t channels;  // at once
        std::int32_t frequency;  // 0: refused
        const char* line;
    };
    const std::vector<Case> cases{
        {"a station on channel 1", 2412, {2412, 2437}, 1, 2412, ""},
        {"a station on a no-IR 5 GHz channel", 5180, {2412, 2437}, 2, 2437,
         "Wi-Fi Direct group: the radio of wlan1 (phy1) may start no access point on channel 36, where its Wi-Fi "
         "connection is (the regulatory domain forbids it there): the access point runs on 2.4 GHz channel 6 instead"},
        {"a station on a no-IR 5 GHz channel, one channel at a time", 5180, {2412, 2437}, 1, 0,
         "the radio of wlan1 (phy1) may start no access point on channel 36, where its Wi-Fi connection is (the "
         "regulatory domain forbids it there), and it runs one channel at a time"},
        {"a station on an allowed 5 GHz channel", 5200, {2437, 5200}, 1, 5200, ""},
    };
    for (const auto& c : cases) {
        ManagedRadioRig r;
        RadioFacts facts;
        facts.phy = "phy1";
        facts.apBesideStation = true;
        facts.channelsAtOnce = c.channels;
        facts.stationFrequency = c.station;
        facts.accessPointFrequencies = c.allowed;
        r.kernel.setFacts("wlan1", facts);
        Events events;
        auto p = r.rig.publisher(events);
        if (c.frequency == 0) {
            const CallResult started = p->start();
            EXPECT_EQ(started.code, kErrorNotSupported) << c.what;
            EXPECT_NE(started.message.find(c.line), std::string::npos) << c.what << ": " << started.message;
            EXPECT_NE(r.kernel.log().find(c.line), std::string::npos) << c.what << ": " << r.kernel.log();
            EXPECT_TRUE(r.kernel.addedNames().empty()) << c.what;
            EXPECT_TRUE(events.all().empty()) << c.what;
            continue;
        }
        ASSERT_TRUE(startsOk(*p)) << c.what;
        ASSERT_TRUE(events.waitFor("Started")) << c.what;
        const std::string own = r.rig.wpa->interfaceOf("wfd-wlan1");
        const auto networks = r.rig.wpa->calls(own, "AddNetwork");
        ASSERT_EQ(networks.size(), 1u) << c.what;
        const auto network = networks[0].at(0).get<std::map<std::string, sdbus::Variant>>();
        EXPECT_EQ(network.at("frequency").get<std::int32_t>(), c.frequency) << c.what;
        const std::string log = r.kernel.log();
        if (*c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.what;
        }
        ASSERT_TRUE(p->stop().ok());
    }
}

TEST(WpaWifiDirect, TheP2pDeviceIsThePcsWifiDirectAdapter) {
    WfdRig rig;
    FixedAdapters fixed;
    WifiDirectAdapters adapters(fixed, *rig.direct);
    std::vector<AdapterInfo> list;
    ASSERT_EQ(adapters.listAdapters(list), 0u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "eth0");
    EXPECT_EQ(list[1].description, "Microsoft Wi-Fi Direct Virtual Adapter");
    EXPECT_EQ(list[1].name, "wlan1");
    EXPECT_EQ(list[1].type, AdapterType::Wifi);
    EXPECT_EQ(list[1].mac, (std::vector<std::uint8_t>{0x02, 0x48, 0x42, 0x00, 0x00, 0x09}));

    // wpa_supplicant leaving takes the adapter with it.
    rig.bus.stopMock(WpaMock::kService);
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        adapters.listAdapters(list);
        return list.size() == 1;
    }));
}

TEST(WpaWifiDirect, WithoutWpaSupplicantThereIsNoAdapterAndNoGroup) {
    Events events;
    WfdRig rig(std::nullopt);
    FixedAdapters fixed;
    WifiDirectAdapters adapters(fixed, *rig.direct);
    std::vector<AdapterInfo> list;
    ASSERT_EQ(adapters.listAdapters(list), 0u);
    EXPECT_EQ(list.size(), 1u);
    auto p = rig.publisher(events);
    EXPECT_EQ(p->start().code, kErrorNotFound);
}

TEST(WpaWifiDirect, AnAutonomousGroupStartsWithItsLegacySettingsAndStopsWhenAsked) {
    Events events;
    WfdRig rig;
    auto p = rig.publisher(events);
    WfdLegacySettings legacy{"x", "y"};
    ASSERT_TRUE(p->legacySettings(legacy).ok());
    EXPECT_EQ(legacy.ssid, "");

    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));
    const auto adds = rig.wpa->calls(WpaMock::kDevicePath, "GroupAdd");
    ASSERT_EQ(adds.size(), 1u);
    const auto args = adds[0].at(0).get<std::map<std::string, sdbus::Variant>>();
    EXPECT_FALSE(args.at("persistent").get<bool>());
    ASSERT_TRUE(p->legacySettings(legacy).ok());
    EXPECT_EQ(legacy.ssid, "DIRECT-hb-DEMOPC");
    EXPECT_EQ(legacy.passphrase, "mock-group-pass-5");

    ASSERT_TRUE(p->stop().ok());
    ASSERT_TRUE(events.waitFor("Stopped"));
    EXPECT_EQ(rig.wpa->calls(WpaMock::kGroupInterfacePath, "Disconnect").size(), 1u);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"Started", "Stopped"}));
    for (const auto& t : events.threads()) EXPECT_NE(t, std::this_thread::get_id());
    // A stopped publisher stops nothing more.
    ASSERT_TRUE(p->stop().ok());
    EXPECT_EQ(rig.wpa->calls(WpaMock::kGroupInterfacePath, "Disconnect").size(), 1u);
}

TEST(WpaWifiDirect, AGroupThatCannotFormOrEndsByItselfIsAborted) {
    {
        WpaMock::Options failing = wlan1();
        // wpa_supplicant 2.10 answers GroupAdd InvalidArgs when it cannot start the group: the
        // start fails and the publisher is aborted.
        failing.onGroupAdd = "fails";
        Events events;
        WfdRig rig(failing);
        auto p = rig.publisher(events);
        EXPECT_FALSE(p->start().ok());
        ASSERT_TRUE(events.waitFor("Aborted"));
        EXPECT_EQ(events.all(), std::vector<std::string>{"Aborted"});
    }
    {
        Events events;
        WfdRig rig;
        auto p = rig.publisher(events);
        ASSERT_TRUE(startsOk(*p));
        ASSERT_TRUE(events.waitFor("Started"));
        rig.wpa->groupEnds();  // the radio went off
        ASSERT_TRUE(events.waitFor("Aborted"));
        WfdLegacySettings legacy;
        ASSERT_TRUE(p->legacySettings(legacy).ok());
        EXPECT_EQ(legacy.ssid, "");
    }
}

TEST(WpaWifiDirect, AGroupWhoseRequestWentUnansweredIsEndedWhenItComes) {
    WpaMock::Options slow = wlan1();
    slow.groupAddSeconds = 7;
    Events events;
    WfdRig rig(slow);
    auto p = rig.publisher(events);
    EXPECT_EQ(p->start().code, kErrorTimeout);
    ASSERT_TRUE(platform::testing::waitUntil(
        [&] { return rig.wpa->calls(WpaMock::kGroupInterfacePath, "Disconnect").size() == 1; }, 15s));
    EXPECT_TRUE(events.waitFor("Stopped"));
    const auto seen = events.all();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Started"), 0);
}

TEST(WpaWifiDirect, OnlyAnAutonomousGroupOwnerIsOffered) {
    WfdRig rig;
    std::shared_ptr<IWfdAdvertisementPublisher> p;
    ASSERT_TRUE(rig.direct->createAdvertisementPublisher(p).ok());
    EXPECT_EQ(p->start().code, kErrorNotSupported);
    EXPECT_TRUE(rig.wpa->calls(WpaMock::kDevicePath, "GroupAdd").empty());
}

TEST(WpaWifiDirect, AStationThatJoinsIsAConnectionRequestWhoseAddressTheNeighbourTableGives) {
    Events events;
    WfdRig rig;
    auto p = rig.publisher(events);
    std::shared_ptr<IWfdConnectionListener> listener;
    ASSERT_TRUE(rig.direct->createConnectionListener(listener).ok());
    std::mutex mutex;
    std::vector<WfdConnectionRequest> requests;
    WfdEventToken token = 0;
    ASSERT_TRUE(listener
                    ->addConnectionRequested(
                        [&, events](const WfdConnectionRequest& r) {
                            {
                                std::lock_guard lock(mutex);
                                requests.push_back(r);
                            }
                            events.add("request");
                        },
                        token)
                    .ok());
    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));

    // A station of another interface (not the group's) is nobody's request.
    rig.neighbour("192.168.49.20", kPhoneLower, "0x2", "p2p-wlan0-0");
    rig.neighbour("10.0.0.9", kPhoneLower, "0x2", "eth0");
    rig.wpa->stationJoins(kPhone);
    ASSERT_TRUE(events.waitFor("request"));
    WfdConnectionRequest request;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(requests.size(), 1u);
        request = requests[0];
    }
    EXPECT_EQ(request.id, kPhoneLower);
    EXPECT_FALSE(request.isPaired);

    std::shared_ptr<IWfdDevice> device;
    ASSERT_TRUE(rig.direct->openDevice(request.id, {15, WfdPairingProcedure::GroupOwnerNegotiation}, device).ok());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->deviceId(), kPhoneLower);
    std::vector<std::string> hosts;
    ASSERT_TRUE(device->connectionEndpointPairs(hosts).ok());
    EXPECT_EQ(hosts, std::vector<std::string>{"192.168.49.20"});
    WfdConnectionStatus status = WfdConnectionStatus::Disconnected;
    ASSERT_TRUE(device->connectionStatus(status).ok());
    EXPECT_EQ(status, WfdConnectionStatus::Connected);
    WfdEventToken statusToken = 0;
    ASSERT_TRUE(device->addConnectionStatusChanged(
                          [events](WfdConnectionStatus s) {
                              events.add(s == WfdConnectionStatus::Disconnected ? "left" : "joined");
                          },
                          statusToken)
                    .ok());

    rig.wpa->stationLeaves(kPhone);
    ASSERT_TRUE(events.waitFor("left"));
    ASSERT_TRUE(device->connectionStatus(status).ok());
    EXPECT_EQ(status, WfdConnectionStatus::Disconnected);
    ASSERT_TRUE(device->connectionEndpointPairs(hosts).ok());
    EXPECT_TRUE(hosts.empty());

    // One that is not in the group gives no device.
    std::shared_ptr<IWfdDevice> none;
    ASSERT_TRUE(rig.direct->openDevice("02:00:00:00:00:99", {15, WfdPairingProcedure::GroupOwnerNegotiation}, none).ok());
    EXPECT_EQ(none, nullptr);
}

TEST(WpaWifiDirect, AStationWithoutAnAddressYetGivesNoDeviceThisTimeAndClosingRemovesTheClient) {
    Events events;
    WfdRig rig;
    auto p = rig.publisher(events);
    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));
    std::shared_ptr<IWfdConnectionListener> listener;
    ASSERT_TRUE(rig.direct->createConnectionListener(listener).ok());
    WfdEventToken token = 0;
    ASSERT_TRUE(listener->addConnectionRequested([events](const WfdConnectionRequest&) { events.add("request"); }, token).ok());
    rig.wpa->stationJoins(kPhone);
    ASSERT_TRUE(events.waitFor("request"));

    // Still resolving (flags 0x0): no address yet.
    rig.neighbour("192.168.49.21", kPhoneLower, "0x0", "p2p-wlan0-0");
    std::shared_ptr<IWfdDevice> device;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.direct->openDevice(kPhoneLower, {15, WfdPairingProcedure::GroupOwnerNegotiation}, device).ok());
    EXPECT_EQ(device, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    rig.neighbour("192.168.49.21", kPhoneLower, "0x2", "p2p-wlan0-0");
    ASSERT_TRUE(rig.direct->openDevice(kPhoneLower, {15, WfdPairingProcedure::GroupOwnerNegotiation}, device).ok());
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->close().ok());
    const auto removed = rig.wpa->calls(WpaMock::kDevicePath, "RemoveClient");
    ASSERT_EQ(removed.size(), 1u);
    using Args = std::map<std::string, sdbus::Variant>;
    EXPECT_EQ(removed[0].at(0).get<Args>().at("iface").get<std::string>(), kPhoneLower);
    WfdConnectionStatus status = WfdConnectionStatus::Connected;
    ASSERT_TRUE(device->connectionStatus(status).ok());
    EXPECT_EQ(status, WfdConnectionStatus::Disconnected);

    // The group's end reaches the listener's phones and the publisher.
    ASSERT_TRUE(p->stop().ok());
    ASSERT_TRUE(events.waitFor("Stopped"));
}

// wpa_supplicant 2.10 gives no address on the bus: the kernel's is read, and only a well-formed one.
TEST(WpaWifiDirect, WhereNetworkManagerManagesTheRadioTheGroupRunsOnAnInterfaceOfItsOwn) {
    ManagedRadioRig r;
    Events events;
    auto p = r.rig.publisher(events);
    std::shared_ptr<IWfdConnectionListener> listener;
    ASSERT_TRUE(r.rig.direct->createConnectionListener(listener).ok());
    WfdEventToken token = 0;
    ASSERT_TRUE(listener->addConnectionRequested([events](const WfdConnectionRequest& q) { events.add("request " + q.id); },
                                                 token).ok());

    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));
    // NetworkManager, which drops a group wpa_supplicant's P2P device makes on its radio, has not
    // taken this one away a while later.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(events.all(), std::vector<std::string>{"Started"});
    EXPECT_TRUE(r.rig.wpa->calls(WpaMock::kDevicePath, "GroupAdd").empty());

    // An interface of its own on wlan1's radio, with a local unicast address; NetworkManager's
    // device of it left unmanaged, and wpa_supplicant's interface of it made again by the backend
    // once NetworkManager had removed its own.
    {
        std::lock_guard lock(r.kernel.mutex);
        ASSERT_EQ(r.kernel.added, std::vector<std::string>{"wfd-wlan1"});
        EXPECT_EQ(r.kernel.radios[0], "wlan1");
        EXPECT_EQ(r.kernel.addresses[0][0] & 0x03, 0x02);
        EXPECT_FALSE(r.nm.property(r.kernel.devices[0], nm::kDevice, "Managed").get<bool>());
        EXPECT_EQ(r.nm.property(r.kernel.devices[0], nm::kDevice, "State").get<std::uint32_t>(), nm::kDeviceUnmanaged);
    }
    const std::string own = r.rig.wpa->interfaceOf("wfd-wlan1");
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(r.rig.wpa->calls(WpaMock::kPath, "CreateInterface").size(), 2u) << "NetworkManager's, then the backend's";
    EXPECT_EQ(r.rig.wpa->calls(WpaMock::kPath, "RemoveInterface").size(), 1u) << "NetworkManager's";

    // Its access point: WPA2 with CCMP on channel 6 (the radio is on none), the legacy settings'
    // name and passphrase.
    const auto networks = r.rig.wpa->calls(own, "AddNetwork");
    ASSERT_EQ(networks.size(), 1u);
    const auto network = networks[0].at(0).get<std::map<std::string, sdbus::Variant>>();
    EXPECT_EQ(network.at("mode").get<std::int32_t>(), 2);
    EXPECT_EQ(network.at("frequency").get<std::int32_t>(), 2437);
    EXPECT_EQ(network.at("key_mgmt").get<std::string>(), "WPA-PSK");
    EXPECT_EQ(network.at("proto").get<std::string>(), "RSN");
    EXPECT_EQ(network.at("pairwise").get<std::string>(), "CCMP");
    WfdLegacySettings legacy;
    ASSERT_TRUE(p->legacySettings(legacy).ok());
    const auto ssid = network.at("ssid").get<std::vector<std::uint8_t>>();
    EXPECT_EQ(std::string(ssid.begin(), ssid.end()), legacy.ssid);
    EXPECT_EQ(legacy.ssid.rfind("DIRECT-", 0), 0u) << legacy.ssid;
    EXPECT_LE(legacy.ssid.size(), 32u);
    EXPECT_EQ(legacy.passphrase.size(), 16u);
    EXPECT_EQ(network.at("psk").get<std::string>(), legacy.passphrase);
    EXPECT_EQ(r.rig.wpa->calls(own, "SelectNetwork").size(), 1u);
    // The group's interface is no Wi-Fi Direct device of the PC's.
    ASSERT_TRUE(r.rig.direct->p2pDevice());
    EXPECT_EQ(r.rig.direct->p2pDevice()->interfaceName, "wlan1");

    // A phone joining the access point is a connection request.
    r.rig.wpa->stationJoins(kPhone, own);
    EXPECT_TRUE(events.waitFor(std::string("request ") + kPhoneLower));

    // Stopped: the interface goes from wpa_supplicant and from the radio, and with it
    // NetworkManager's device.
    ASSERT_TRUE(p->stop().ok());
    ASSERT_TRUE(events.waitFor("Stopped"));
    EXPECT_TRUE(r.rig.wpa->interfaceOf("wfd-wlan1").empty());
    EXPECT_EQ(r.kernel.removedNames(), std::vector<std::string>{"wfd-wlan1"});
    BusReply device = r.rig.calls->call(nm::kService, nm::kPath, nm::kInterface, "GetDeviceByIpIface", 2s,
                                        [](sdbus::MethodCall& m) { m << std::string("wfd-wlan1"); });
    EXPECT_NE(device.errorName.find("UnknownDevice"), std::string::npos) << device.describe();

    // Started again, the group comes on a fresh interface.
    ASSERT_TRUE(startsOk(*p));
    EXPECT_TRUE(platform::testing::waitUntil([&] {
        const auto seen = events.all();
        return std::count(seen.begin(), seen.end(), "Started") == 2;
    }));
}

TEST(WpaWifiDirect, WhereNetworkManagerLeavesTheRadioAloneWpaSupplicantMakesTheGroup) {
    ManagedRadioRig r(wlan1(), false);
    Events events;
    auto p = r.rig.publisher(events);
    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));
    EXPECT_EQ(r.rig.wpa->calls(WpaMock::kDevicePath, "GroupAdd").size(), 1u);
    std::lock_guard lock(r.kernel.mutex);
    EXPECT_TRUE(r.kernel.added.empty());
}

// A scan of the radio's station (its manager's periodic one) holds the radio for seconds, and
// wpa_supplicant starts no access point or group on it meanwhile: the scan is ended first, and
// only a scan under way.
TEST(WpaWifiDirect, AScanHoldingTheRadioIsEndedSoThatTheGroupStarts) {
    for (const bool ownInterface : {true, false}) {
        SCOPED_TRACE(ownInterface ? "on an interface of its own" : "made by wpa_supplicant");
        // NetworkManager drops a group wpa_supplicant makes only on a radio it manages; where it
        // leaves the radio alone the group stays until it is ended.
        WpaMock::Options options = ownInterface ? managedWlan1() : wlan1();
        options.radioScans = true;
        ManagedRadioRig r(options, ownInterface);
        Events events;
        auto p = r.rig.publisher(events);
        ASSERT_TRUE(startsOk(*p));
        ASSERT_TRUE(events.waitFor("Started"));
        EXPECT_EQ(r.rig.wpa->calls(WpaMock::kDevicePath, "AbortScan").size(), 1u);
        ASSERT_TRUE(p->stop().ok());
        ASSERT_TRUE(events.waitFor("Stopped"));
        // Started again with the radio free: no scan is ended.
        ASSERT_TRUE(startsOk(*p));
        EXPECT_TRUE(platform::testing::waitUntil([&] {
            const auto seen = events.all();
            return std::count(seen.begin(), seen.end(), "Started") == 2;
        }));
        EXPECT_EQ(r.rig.wpa->calls(WpaMock::kDevicePath, "AbortScan").size(), 1u);
        ASSERT_TRUE(p->stop().ok());
    }
}

// A scan of the radio's station that starts while a phone joins the group takes the radio off the
// group's channel, and the phone's association, keys and DHCP requests go unanswered meanwhile:
// such a scan is ended until a phone of the group has its address, even while the joining phone's
// handlers hold the backend's thread; after that scans go on.
TEST(WpaWifiDirect, AScanOfTheRadioWhileAPhoneJoinsIsEndedUntilThePhoneHasItsAddress) {
    for (const bool ownInterface : {true, false}) {
        SCOPED_TRACE(ownInterface ? "on an interface of its own" : "made by wpa_supplicant");
        ManagedRadioRig r(ownInterface ? managedWlan1() : wlan1(), ownInterface);
        Events events;
        auto p = r.rig.publisher(events);
        std::shared_ptr<IWfdConnectionListener> listener;
        ASSERT_TRUE(r.rig.direct->createConnectionListener(listener).ok());
        // The joining phone's handler waits (as the service's waits for the phone's address) until
        // the test lets it go.
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        WfdEventToken token = 0;
        ASSERT_TRUE(listener
                        ->addConnectionRequested(
                            [events, released](const WfdConnectionRequest& q) {
                                events.add(q.id);
                                if (q.id == kPhoneLower) released.wait_for(20s);
                            },
                            token)
                        .ok());
        ASSERT_TRUE(startsOk(*p));
        ASSERT_TRUE(events.waitFor("Started"));
        const auto aborted = [&] { return r.rig.wpa->calls(WpaMock::kDevicePath, "AbortScan").size(); };
        EXPECT_EQ(aborted(), 0u);
        const std::string group =
            ownInterface ? r.rig.wpa->interfaceOf("wfd-wlan1") : std::string(WpaMock::kGroupInterfacePath);

        // The radio's manager scans while the phone joins: the scan is ended.
        r.rig.wpa->setInterfaceProperty(WpaMock::kDevicePath, "Scanning", sdbus::Variant(true));
        EXPECT_TRUE(platform::testing::waitUntil([&] { return aborted() == 1; })) << aborted();
        // The phone is in the group without an address yet, its handler still running: a scan is
        // still ended.
        r.rig.wpa->stationJoins(kPhone, group);
        ASSERT_TRUE(events.waitFor(kPhoneLower));
        r.rig.wpa->setInterfaceProperty(WpaMock::kDevicePath, "Scanning", sdbus::Variant(true));
        EXPECT_TRUE(platform::testing::waitUntil([&] { return aborted() == 2; })) << aborted();
        release->set_value();

        // Once it has its address, the radio's scans go on.
        r.rig.neighbour("192.168.49.20", kPhoneLower, "0x2", ownInterface ? "wfd-wlan1" : "p2p-wlan0-0");
        r.rig.wpa->setInterfaceProperty(WpaMock::kDevicePath, "Scanning", sdbus::Variant(true));
        EXPECT_TRUE(platform::testing::waitUntil(
            [&] { return r.kernel.log().find("the scans of wlan1 go on: a phone has joined the group") != std::string::npos; }))
            << r.kernel.log();
        EXPECT_EQ(aborted(), 2u);
        ASSERT_TRUE(p->stop().ok());
        ASSERT_TRUE(events.waitFor("Stopped"));
    }
}

TEST(WpaWifiDirect, AGroupOfItsOwnEndsWithItsInterfaceAndTheRadio) {
    struct Case {
        const char* what;
        std::function<void(ManagedRadioRig&, const std::string& own)> end;
    };
    const std::vector<Case> cases{
        {"wpa_supplicant drops the interface", [](ManagedRadioRig& r, const std::string& own) { r.rig.wpa->dropInterface(own); }},
        {"the radio goes off", [](ManagedRadioRig& r, const std::string& own) {
             r.rig.wpa->setInterfaceProperty(own, "State", sdbus::Variant(std::string("interface_disabled")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManagedRadioRig r;
        Events events;
        auto p = r.rig.publisher(events);
        ASSERT_TRUE(startsOk(*p));
        ASSERT_TRUE(events.waitFor("Started"));
        c.end(r, r.rig.wpa->interfaceOf("wfd-wlan1"));
        ASSERT_TRUE(events.waitFor("Aborted"));
        EXPECT_TRUE(platform::testing::waitUntil([&] { return r.kernel.removedNames().size() == 1; }));
        EXPECT_TRUE(r.rig.wpa->interfaceOf("wfd-wlan1").empty());
        WfdLegacySettings legacy;
        ASSERT_TRUE(p->legacySettings(legacy).ok());
        EXPECT_EQ(legacy.ssid, "");
    }
}

TEST(WpaWifiDirect, AGroupEndsWhenTheServiceStops) {
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "a group of its own" : "wpa_supplicant's group");
        ManagedRadioRig r(managed ? managedWlan1() : wlan1(), managed);
        Events events;
        auto p = r.rig.publisher(events);
        ASSERT_TRUE(startsOk(*p));
        ASSERT_TRUE(events.waitFor("Started"));
        // The service's stop begins: the group ends while the bus still carries the stop's calls.
        r.rig.system->beginStop();
        EXPECT_TRUE(events.waitFor("Stopped"));
        if (managed) {
            EXPECT_TRUE(r.rig.wpa->interfaceOf("wfd-wlan1").empty());
            EXPECT_EQ(r.kernel.removedNames(), std::vector<std::string>{"wfd-wlan1"});
        } else {
            EXPECT_EQ(r.rig.wpa->calls(WpaMock::kGroupInterfacePath, "Disconnect").size(), 1u);
        }
    }
}

TEST(WpaWifiDirect, AnInterfaceOfItsOwnLeftInWpaSupplicantByAnEarlierRunIsRemovedFirst) {
    ManagedRadioRig r;
    // An earlier run's interface, which wpa_supplicant kept after its kernel interface went.
    sdbus::ObjectPath stale;
    auto root = sdbus::createProxy(r.rig.bus.client(), WpaMock::kService, WpaMock::kPath);
    root->finishRegistration();
    root->callMethod("CreateInterface")
        .onInterface(WpaMock::kService)
        .withArguments(std::map<std::string, sdbus::Variant>{{"Ifname", sdbus::Variant(std::string("wfd-wlan1"))}})
        .storeResultsTo(stale);
    Events events;
    auto p = r.rig.publisher(events);
    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));
    const auto removed = r.rig.wpa->calls(WpaMock::kPath, "RemoveInterface");
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed[0].at(0).get<sdbus::ObjectPath>(), stale);
    const std::string own = r.rig.wpa->interfaceOf("wfd-wlan1");
    EXPECT_NE(own, std::string(stale));
    EXPECT_EQ(r.rig.wpa->calls(own, "AddNetwork").size(), 1u);
}

// The group's interface a killed run of the service added (and recorded in its state folder) goes
// when the next run starts, and no other: one of the name that is not the service's stays, and a
// group that would need its name is aborted.
TEST(WpaWifiDirect, OnlyTheGroupsInterfaceAKilledRunOfTheServiceRecordedGoesAtTheStart) {
    ManagedRadioRig r;
    r.rig.direct.reset();
    TempDir state;
    std::string error;
    const auto links = r.kernel.links();
    ASSERT_TRUE(links.add("wlan1", "wfd-wlan1", {0x02, 0, 0, 0, 0, 1}, error)) << error;
    AddedLinkRecord killed(state.path(), "wfd-interface", r.netClass());
    ASSERT_TRUE(killed.keep("wfd-wlan1", error)) << error;
    auto restart = [&](const std::filesystem::path& folder) {
        r.rig.direct.reset();
        r.rig.direct = std::make_unique<WpaWifiDirect>(r.rig.calls, r.rig.neighbours.path() / "arp", r.netClass(),
                                                       GroupDhcp::Options{}, r.kernel.links(folder));
        r.rig.direct->settle(std::chrono::steady_clock::now() + 10s);
    };
    // Not the service (harboServiceWin7 on the same state folder): it stays.
    restart({});
    EXPECT_TRUE(std::filesystem::exists(r.netClass() / "wfd-wlan1"));
    // The service: it goes, and the log says so.
    restart(state.path());
    EXPECT_EQ(r.kernel.removedNames(), std::vector<std::string>{"wfd-wlan1"});
    EXPECT_FALSE(std::filesystem::exists(r.netClass() / "wfd-wlan1"));
    EXPECT_NE(r.kernel.log().find("Wi-Fi Direct group: removed wfd-wlan1, left on its radio by an earlier run"),
              std::string::npos)
        << r.kernel.log();

    // Someone else's interface of the name: it stays, through the group's start and the next run's.
    ASSERT_TRUE(links.add("wlan1", "wfd-wlan1", {0x02, 0, 0, 0, 0, 2}, error)) << error;
    Events events;
    auto p = r.rig.publisher(events);
    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Aborted", 20s));
    restart(state.path());
    EXPECT_TRUE(std::filesystem::exists(r.netClass() / "wfd-wlan1"));
    EXPECT_EQ(r.kernel.removedNames(), std::vector<std::string>{"wfd-wlan1"});
}

TEST(WpaWifiDirect, AGroupOfItsOwnThatCannotStartIsAbortedAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        std::function<void(ManagedRadioRig&)> arrange;
        std::size_t removed;  // interfaces taken off the radio again
    };
    const std::vector<Case> cases{
        {"the radio takes no more interfaces", [](ManagedRadioRig& r) { r.kernel.refuse = true; }, 0},
        {"NetworkManager keeps the interface", [](ManagedRadioRig& r) { r.kernel.networkManagerKeeps = true; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManagedRadioRig r;
        c.arrange(r);
        Events events;
        auto p = r.rig.publisher(events);
        ASSERT_TRUE(startsOk(*p));
        ASSERT_TRUE(events.waitFor("Aborted", 20s));
        EXPECT_EQ(events.all(), std::vector<std::string>{"Aborted"});
        EXPECT_EQ(r.kernel.removedNames().size(), c.removed);
        EXPECT_EQ(r.rig.wpa->calls(WpaMock::kPath, "CreateInterface").size(), c.removed)
            << "only NetworkManager's own: the backend makes none on an interface it was not given";
    }
}

// wpa_supplicant busy past the reads' bound when a group is asked for: the P2P device it named
// before is still its device, and the group starts once it answers. Only its leaving the bus
// forgets the device.
TEST(WpaWifiDirect, AWpaSupplicantBusyAtTheStartKeepsItsDeviceAndTheGroupStartsOnceItAnswers) {
    ManagedRadioRig r;
    ASSERT_TRUE(platform::testing::waitUntil([&] { return r.rig.direct->p2pDevice().has_value(); }, 20s));
    Events events;
    auto p = r.rig.publisher(events);
    r.rig.bus.pauseMock(WpaMock::kService);
    const CallResult result = p->start();
    EXPECT_TRUE(r.rig.direct->p2pDevice().has_value());
    r.rig.bus.resumeMock(WpaMock::kService);
    ASSERT_TRUE(result.ok()) << result.message;
    ASSERT_TRUE(events.waitFor("Started", 20s));
    ASSERT_TRUE(p->stop().ok());
    ASSERT_TRUE(events.waitFor("Stopped", 20s));

    r.rig.bus.stopMock(WpaMock::kService);
    EXPECT_TRUE(platform::testing::waitUntil([&] { return !r.rig.direct->p2pDevice().has_value(); }, 20s));
}

// A reading of wpa_supplicant's P2P device that began on the backend's thread before a group's
// start read the device for itself, and comes to store after it (a busy machine's moment, held
// open here), does not take back what the start read: the device of the group just asked for
// stays the PC's Wi-Fi Direct adapter.
TEST(WpaWifiDirect, AReadingBegunBeforeAStartNeverReplacesTheStartsOwn) {
    Events events;
    WfdRig rig;
    HeldReadings held;
    rig.direct->setReadingHookForTests(held.hook());
    FixedAdapters fixed;
    WifiDirectAdapters adapters(fixed, *rig.direct);
    auto p = rig.publisher(events);
    ASSERT_TRUE(rig.direct->p2pDevice().has_value());
    auto root = sdbus::createProxy(rig.bus.client(), WpaMock::kService, WpaMock::kPath);
    root->finishRegistration();
    auto capabilities = [&](std::vector<std::string> caps) {
        root->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string(WpaMock::kService), std::string("Capabilities"), sdbus::Variant(caps));
    };
    // wpa_supplicant without Wi-Fi Direct for a moment (as one that restarts): what the backend's
    // thread reads meanwhile finds no P2P device. Its tasks before are done.
    capabilities({"ap"});
    rig.direct->settle(std::chrono::steady_clock::now() + 20s);
    held.hold();
    sdbus::ObjectPath other;
    root->callMethod("CreateInterface")
        .onInterface(WpaMock::kService)
        .withArguments(std::map<std::string, sdbus::Variant>{{"Ifname", sdbus::Variant(std::string("wlan7"))}})
        .storeResultsTo(other);
    ASSERT_TRUE(held.arrived(1));
    // With it again, the start reads the device for itself and asks for the group.
    capabilities({"ap", "p2p"});
    ASSERT_TRUE(startsOk(*p));
    // The held reading goes on; the next one (the other interface gone) comes to the gate once it
    // is through.
    rig.wpa->dropInterface(other);
    held.release(1);
    ASSERT_TRUE(held.arrived(2));
    EXPECT_TRUE(rig.direct->p2pDevice().has_value());
    std::vector<AdapterInfo> list;
    ASSERT_EQ(adapters.listAdapters(list), 0u);
    EXPECT_EQ(list.size(), 2u) << "the Wi-Fi Direct adapter is listed";
    held.open();
    ASSERT_TRUE(events.waitFor("Started"));
    ASSERT_TRUE(p->stop().ok());
    ASSERT_TRUE(events.waitFor("Stopped"));
}

TEST(WpaWifiDirect, TheP2pDeviceAddressIsTheKernelsAddressOfItsInterface) {
    TempDir net;
    const std::vector<std::pair<std::string, std::string>> files{
        {"wlan0", "02:48:42:0a:0B:ff\n"}, {"short", "02:48:42:0a:0b\n"}, {"junk", "02:48:42:0a:0b:zz\n"},
        {"long", "02:48:42:0a:0b:ff:00\n"}, {"empty", ""}};
    for (const auto& [name, text] : files) {
        std::filesystem::create_directories(net.path() / name);
        std::ofstream(net.path() / name / "address") << text;
    }
    EXPECT_EQ(kernelAddress(net.path(), "wlan0"), (std::vector<std::uint8_t>{0x02, 0x48, 0x42, 0x0a, 0x0b, 0xff}));
    for (const char* bad : {"short", "junk", "long", "empty", "missing", "", ".", "..", "../wlan0", "wlan0/..",
                            "a-name-longer-than-15"}) {
        EXPECT_TRUE(kernelAddress(net.path(), bad).empty()) << bad;
    }
}

TEST(WpaWifiDirect, NeighbourEntriesAreReadForTheirInterfaceAndHardwareAddress) {
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.49.20    0x1         0x2         02:a1:b2:c3:d4:05     *        p2p-wlan0-0\n"
        "192.168.49.30    0x1         0x0         02:a1:b2:c3:d4:05     *        p2p-wlan0-0\n"
        "10.0.0.7         0x1         0x2         02:A1:B2:C3:D4:05     *        eth0\n"
        "192.168.49.40    0x1         0x6         02:A1:B2:C3:D4:05     *        p2p-wlan0-0\n"
        "garbage\n";
    EXPECT_EQ(neighbourAddresses(table, "p2p-wlan0-0", "02:A1:B2:C3:D4:05"),
              (std::vector<std::string>{"192.168.49.20", "192.168.49.40"}));
    EXPECT_TRUE(neighbourAddresses(table, "p2p-wlan0-1", "02:a1:b2:c3:d4:05").empty());
    EXPECT_TRUE(neighbourAddresses("", "p2p-wlan0-0", "02:a1:b2:c3:d4:05").empty());
}

}  // namespace

namespace {

// The group's DHCP server with the stand-in, its state in a folder of the test's, and the addressing
// recorded instead of made (the mock's group interface is no interface of this machine).
struct DhcpRig {
    explicit DhcpRig(bool stubborn = false) : dnsmasq(stubborn) {
        options.program = dnsmasq.program;
        options.stateFolder = state.path() / "state";
        // A stubborn stand-in is killed at a short bound; one that ends at SIGTERM gets a bound far
        // beyond a busy machine's delay, which costs nothing.
        options.stopBound = stubborn ? 300ms : 10s;
        options.addressInterface = [this](const std::string& name, const std::string& address, int prefix,
                                          std::string& error) {
            std::lock_guard lock(mutex);
            addressed.push_back(name + " " + address + "/" + std::to_string(prefix));
            if (!addressingWorks) error = "refused";
            return addressingWorks;
        };
    }
    std::vector<std::string> addressedNow() {
        std::lock_guard lock(mutex);
        return addressed;
    }

    StandInDnsmasq dnsmasq;
    TempDir state;
    GroupDhcp::Options options;
    std::mutex mutex;
    std::vector<std::string> addressed;
    bool addressingWorks = true;
};

TEST(GroupDhcp, DnsmasqServesTheGroupsInterfaceOnlyWithItsLeasesInARootOnlyFolder) {
    DhcpRig rig;
    GroupDhcp dhcp(rig.options);
    std::string error;
    ASSERT_TRUE(dhcp.start("p2p-wlan1-0", error)) << error;
    ASSERT_TRUE(rig.dnsmasq.started()) << rig.dnsmasq.progress();
    EXPECT_EQ(rig.addressedNow(), std::vector<std::string>{"p2p-wlan1-0 192.168.49.1/24"});
    const auto leases = rig.options.stateFolder / "wfd" / "dnsmasq-p2p-wlan1-0.leases";
    EXPECT_EQ(dhcp.leaseFile("p2p-wlan1-0"), leases);
    EXPECT_EQ(rig.dnsmasq.args(),
              (std::vector<std::string>{"--conf-file=/dev/null", "--keep-in-foreground", "--pid-file=",
                                        "--interface=p2p-wlan1-0", "--bind-interfaces", "--except-interface=lo",
                                        "--port=0", "--dhcp-option=3", "--dhcp-option=6",
                                        "--dhcp-range=192.168.49.10,192.168.49.254,255.255.255.0,1h",
                                        "--dhcp-lease-max=32", "--dhcp-leasefile=" + leases.string()}));
    struct stat st {};
    ASSERT_EQ(::lstat(leases.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // The phone's address is its lease, by its hardware address in either case.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return !dhcp.addressOf(kPhone).empty(); }, 10s));
    EXPECT_EQ(dhcp.addressOf(kPhone), "192.168.49.57");
    EXPECT_EQ(dhcp.addressOf(kPhoneLower), "192.168.49.57");
    EXPECT_EQ(dhcp.addressOf("02:00:00:00:00:99"), "");

    dhcp.stop();
    EXPECT_FALSE(dhcp.running());
    EXPECT_TRUE(rig.dnsmasq.askedToEnd());
    EXPECT_TRUE(rig.dnsmasq.gone());
    EXPECT_EQ(dhcp.addressOf(kPhone), "");
}

TEST(GroupDhcp, ADnsmasqThatIgnoresSigtermIsKilledAtTheBound) {
    DhcpRig rig(true);
    GroupDhcp dhcp(rig.options);
    std::string error;
    ASSERT_TRUE(dhcp.start("p2p-wlan1-0", error)) << error;
    ASSERT_TRUE(rig.dnsmasq.started()) << rig.dnsmasq.progress();
    const auto began = std::chrono::steady_clock::now();
    dhcp.stop();
    // A liveness bound: it waited for SIGTERM's effect, then killed; never for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    EXPECT_TRUE(rig.dnsmasq.gone());
    EXPECT_FALSE(rig.dnsmasq.askedToEnd());
}

TEST(GroupDhcp, NothingRunsWhereTheLeasesOrTheAddressCannotBeHad) {
    struct Case {
        const char* what;
        std::function<void(DhcpRig&)> arrange;
        std::string interfaceName;
    };
    const std::vector<Case> cases{
        {"a link at the lease folder",
         [](DhcpRig& r) {
             std::filesystem::create_directories(r.options.stateFolder);
             std::filesystem::create_directories(r.state.path() / "elsewhere");
             std::filesystem::create_directory_symlink(r.state.path() / "elsewhere", r.options.stateFolder / "wfd");
         },
         "p2p-wlan1-0"},
        {"the interface cannot be addressed", [](DhcpRig& r) { r.addressingWorks = false; }, "p2p-wlan1-0"},
        {"no interface name", [](DhcpRig&) {}, "../p2p"},
        {"no program", [](DhcpRig& r) { r.options.program.clear(); }, "p2p-wlan1-0"},
    };
    for (const auto& c : cases) {
        DhcpRig rig;
        c.arrange(rig);
        GroupDhcp dhcp(rig.options);
        std::string error;
        EXPECT_FALSE(dhcp.start(c.interfaceName, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_FALSE(dhcp.running()) << c.what;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(rig.dnsmasq.pid(), 0) << c.what;
        EXPECT_FALSE(std::filesystem::exists(rig.state.path() / "elsewhere" / "dnsmasq-p2p-wlan1-0.leases")) << c.what;
    }
}

// Whether a child of this process runs the program (its command line names it, as a script's
// interpreter is given it): a start that was made shows so from the moment it returns, whether or
// not the program has begun its work.
bool aChildRuns(const std::filesystem::path& program) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        // "<pid> (<name>) <state> <parent> ...": the name may hold blanks and parentheses.
        const std::string stat = fileText(entry.path() / "stat");
        const std::size_t named = stat.rfind(')');
        if (named == std::string::npos) continue;
        std::istringstream rest(stat.substr(named + 1));
        std::string state;
        long parent = 0;
        if (!(rest >> state >> parent) || parent != ::getpid()) continue;
        std::string line = fileText(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(program.string()) != std::string::npos) return true;
    }
    return false;
}

// The judge's line for dnsmasq as the group's DHCP server runs it: with its own environment, as the
// service's own account.
std::string judgedServer(const std::filesystem::path& program) {
    const std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::string why;
    if (platform::programSafeFor(program, static_cast<std::uint32_t>(::geteuid()), &why, &environment)) return {};
    return why;
}

// dnsmasq runs with the service's rights: one that an account other than root and the service's own
// could change or choose is not started. Nothing runs, and the start fails with one line that
// gives the judge's words for the file or folder at fault (judged with the environment dnsmasq
// runs with) and who may change it.
TEST(GroupDhcp, ADnsmasqAnotherAccountCouldChangeIsNotStarted) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const fs::path& program)> arrange;
        const char* fault;  // a part of the judge's words
        bool needsRoot;
    };
    const std::vector<Case> cases{
        {"its folder every account may write", [](const fs::path& program) { fs::permissions(program.parent_path(), fs::perms::all); },
         "every account can write it (mode 0777), and it is not sticky", false},
        {"its folder another account's",
         [](const fs::path& program) { ASSERT_EQ(::chown(program.parent_path().c_str(), 65534, 65534), 0); },
         "it belongs to another account (uid 65534)", true},
        {"the program another account's file",
         [](const fs::path& program) {
             fs::permissions(program, platform::testing::kOpen);
             ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
         },
         "a file of another account (uid 65534)", true},
    };
    const auto account = static_cast<std::uint32_t>(::geteuid());
    std::string notRun;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && account != 0) {
            notRun += std::string(notRun.empty() ? "" : ", ") + c.what;
            continue;
        }
        DhcpRig rig;
        c.arrange(rig.dnsmasq.program);
        const std::string why = judgedServer(rig.dnsmasq.program);
        EXPECT_NE(why.find(c.fault), std::string::npos) << why;
        GroupDhcp dhcp(rig.options);
        std::string error;
        EXPECT_FALSE(dhcp.start("p2p-wlan1-0", error));
        EXPECT_EQ(error, "the DHCP server " + rig.dnsmasq.program.string() + " is not started: " + why +
                             " (it must be a program that only " + platform::onlyWho(account) +
                             " can change, its folders included)");
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_FALSE(dhcp.running());
        EXPECT_FALSE(aChildRuns(rig.dnsmasq.program));
        EXPECT_EQ(dhcp.addressOf(kPhone), "");
    }
    // The service's own loader variables are not dnsmasq's: they refuse nothing, and dnsmasq runs
    // without them.
    {
        DhcpRig rig;
        platform::testing::TempDir open;
        fs::permissions(open.path(), fs::perms::all);
        GroupDhcp dhcp(rig.options);
        std::string error;
        bool started = false;
        {
            platform::testing::EnvGuard env;
            env.set("LD_LIBRARY_PATH", open.path().c_str());
            started = dhcp.start("p2p-wlan1-0", error);
        }
        EXPECT_TRUE(started) << error;
        EXPECT_TRUE(rig.dnsmasq.started()) << rig.dnsmasq.progress();
    }
    if (!notRun.empty()) HARBO_SKIP_NEEDING("root", "other accounts' files and folders (" + notRun + ")");
}

TEST(GroupDhcp, LeasesAreReadByHardwareAddress) {
    const std::string leases =
        "duid 00:01:00:01:2c:aa:bb:cc:02:48:42:00:00:09\n"
        "1765660000 02:a1:b2:c3:d4:06 192.168.49.12 other *\n"
        "garbage\n"
        "1765660000 02:A1:B2:C3:D4:05 not-an-address phone *\n"
        "1765660000 02:a1:b2:c3:d4:05 192.168.49.57 phone 01:02:a1:b2:c3:d4:05\n";
    EXPECT_EQ(leaseAddress(leases, "02:A1:B2:C3:D4:05"), "192.168.49.57");
    EXPECT_EQ(leaseAddress(leases, "02:a1:b2:c3:d4:06"), "192.168.49.12");
    EXPECT_EQ(leaseAddress(leases, "02:a1:b2:c3:d4:07"), "");
    EXPECT_EQ(leaseAddress("", "02:a1:b2:c3:d4:05"), "");
}

// The real addressing, on an interface of a network namespace of the test's own.
TEST(GroupDhcp, TheInterfaceIsAddressedThroughNetlink) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    std::string error;
    ASSERT_TRUE(addInterfaceAddress("lo", "192.168.49.1", 24, 2s, error)) << error;
    // Held already: given all the same.
    EXPECT_TRUE(addInterfaceAddress("lo", "192.168.49.1", 24, 2s, error)) << error;
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    int found = 0;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || std::string(a->ifa_name) != "lo") continue;
        char ip[INET_ADDRSTRLEN] = {};
        char mask[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, ip, sizeof ip);
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, mask, sizeof mask);
        if (std::string(ip) == "192.168.49.1" && std::string(mask) == "255.255.255.0") ++found;
    }
    ::freeifaddrs(list);
    EXPECT_EQ(found, 1);
    EXPECT_FALSE(addInterfaceAddress("p2p-none-0", "192.168.49.1", 24, 2s, error));
    EXPECT_FALSE(addInterfaceAddress("lo", "192.168.49", 24, 2s, error));
    EXPECT_FALSE(addInterfaceAddress("lo", "192.168.49.1", 33, 2s, error));
}

TEST(WpaWifiDirect, TheGroupServesDhcpAndThePhonesAddressIsItsLease) {
    DhcpRig dhcp;
    Events events;
    WfdRig rig(wlan1(), dhcp.options);
    auto p = rig.publisher(events);
    std::shared_ptr<IWfdConnectionListener> listener;
    ASSERT_TRUE(rig.direct->createConnectionListener(listener).ok());
    WfdEventToken token = 0;
    ASSERT_TRUE(listener->addConnectionRequested([events](const WfdConnectionRequest&) { events.add("request"); }, token).ok());
    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));
    // Served before the start is reported, so a phone told the group's name finds it served.
    ASSERT_TRUE(dhcp.dnsmasq.started()) << dhcp.dnsmasq.progress();
    EXPECT_EQ(dhcp.addressedNow(), std::vector<std::string>{"p2p-wlan0-0 192.168.49.1/24"});
    const auto args = dhcp.dnsmasq.args();
    EXPECT_NE(std::find(args.begin(), args.end(), "--interface=p2p-wlan0-0"), args.end());

    // The neighbour table has nothing of it yet: the lease gives its address.
    rig.wpa->stationJoins(kPhone);
    ASSERT_TRUE(events.waitFor("request"));
    std::shared_ptr<IWfdDevice> device;
    ASSERT_TRUE(rig.direct->openDevice(kPhoneLower, {15, WfdPairingProcedure::GroupOwnerNegotiation}, device).ok());
    ASSERT_NE(device, nullptr);
    std::vector<std::string> hosts;
    ASSERT_TRUE(device->connectionEndpointPairs(hosts).ok());
    EXPECT_EQ(hosts, std::vector<std::string>{"192.168.49.57"});
}

// A group whose DHCP server is refused still runs (a phone that addresses itself is found in the
// neighbour table), and the log says that no addresses are handed out and why: the refusal is
// never taken for a server that serves.
TEST(WpaWifiDirect, AGroupWhoseDhcpServerIsRefusedRunsWithoutItAndTheLogSaysWhy) {
    DhcpRig dhcp;
    std::filesystem::permissions(dhcp.dnsmasq.program.parent_path(), std::filesystem::perms::all);
    const std::string why = judgedServer(dhcp.dnsmasq.program);
    ASSERT_FALSE(why.empty());
    auto lines = std::make_shared<Events>();
    GroupLinks links;
    links.log = [lines](const std::string& line) { lines->add(line); };
    Events events;
    WfdRig rig(wlan1(), dhcp.options, links);
    auto p = rig.publisher(events);
    ASSERT_TRUE(startsOk(*p));
    ASSERT_TRUE(events.waitFor("Started"));
    const std::string told = "Wi-Fi Direct group: no addresses are handed out on p2p-wlan0-0 (the DHCP server " +
                             dhcp.dnsmasq.program.string() + " is not started: " + why +
                             " (it must be a program that only " +
                             platform::onlyWho(static_cast<std::uint32_t>(::geteuid())) +
                             " can change, its folders included)); a phone is found only by an address it gives itself";
    // Told before the start is reported.
    const auto heard = lines->all();
    EXPECT_NE(std::find(heard.begin(), heard.end(), told), heard.end()) << ::testing::PrintToString(heard);
    EXPECT_FALSE(aChildRuns(dhcp.dnsmasq.program));
    EXPECT_EQ(dhcp.addressedNow(), std::vector<std::string>{"p2p-wlan0-0 192.168.49.1/24"});
}

// However the group ends, its DHCP server ends with it and is collected.
TEST(WpaWifiDirect, TheGroupsDhcpServerEndsWithTheGroupWpaSupplicantAndTheService) {
    struct Case {
        const char* what;
        std::function<void(WfdRig&, IWfdAdvertisementPublisher&)> end;
    };
    const std::vector<Case> cases{
        {"the publisher stops", [](WfdRig&, IWfdAdvertisementPublisher& p) { ASSERT_TRUE(p.stop().ok()); }},
        {"the group ends by itself", [](WfdRig& r, IWfdAdvertisementPublisher&) { r.wpa->groupEnds(); }},
        {"wpa_supplicant goes", [](WfdRig& r, IWfdAdvertisementPublisher&) { r.bus.stopMock(WpaMock::kService); }},
        {"the service stops", [](WfdRig& r, IWfdAdvertisementPublisher&) { r.direct.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DhcpRig dhcp;
        Events events;
        WfdRig rig(wlan1(), dhcp.options);
        auto p = rig.publisher(events);
        ASSERT_TRUE(startsOk(*p));
        ASSERT_TRUE(events.waitFor("Started"));
        ASSERT_TRUE(dhcp.dnsmasq.started()) << dhcp.dnsmasq.progress();
        c.end(rig, *p);
        EXPECT_TRUE(platform::testing::waitUntil([&] { return dhcp.dnsmasq.askedToEnd(); }, 10s));
        EXPECT_TRUE(dhcp.dnsmasq.gone());
    }
}

}  // namespace

namespace {

// Debian's dnsmasq itself on a group-like interface of a namespace of the test's own (a veth pair:
// the group's end and the phone's), and busybox's DHCP client as the phone: the interface is
// addressed over netlink, the phone gets a lease and its address is read from the lease file.
TEST(GroupDhcp, DebiansDnsmasqLeasesThePhoneAnAddressOnTheGroupsInterface) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    for (const char* tool : {"/usr/sbin/dnsmasq", "/bin/busybox"}) {
        ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing (scripts/install-deps.sh installs it)";
    }
    ASSERT_EQ(std::system((std::string("ip link add p2p-test-0 type veth peer name phone0 address ") + kPhoneLower +
                           " && ip link set p2p-test-0 up && ip link set phone0 up")
                              .c_str()),
              0);
    const std::string phoneMac = kPhone;
    TempDir state;
    GroupDhcp::Options options;
    options.program = "/usr/sbin/dnsmasq";
    options.stateFolder = state.path();
    GroupDhcp dhcp(options);
    std::string error;
    ASSERT_TRUE(dhcp.start("p2p-test-0", error)) << error;
    // The phone asks (at most 5 tries a second apart) and takes the first lease offered.
    EXPECT_EQ(std::system("timeout 20 /bin/busybox udhcpc -i phone0 -n -q -t 5 -T 1 -s /bin/true >/dev/null 2>&1"), 0);
    ASSERT_TRUE(platform::testing::waitUntil([&] { return !dhcp.addressOf(phoneMac).empty(); }, 10s));
    const std::string ip = dhcp.addressOf(phoneMac);
    EXPECT_EQ(ip.rfind("192.168.49.", 0), 0u) << ip;
    EXPECT_NE(ip, "192.168.49.1");
    dhcp.stop();
    EXPECT_FALSE(dhcp.running());
}

}  // namespace
