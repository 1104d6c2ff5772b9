// The mobile hotspot over NetworkManager, against python3-dbusmock's NetworkManager (and a plain
// wpa_supplicant mock for the station list) on a private bus.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fstream>

#include "networkmanager/NmNames.h"
#include "DbusTestBus.h"
#include "TestPlatform.h"
#include "WifiMocks.h"
#include "HeldReadings.h"
#include "KernelLinks.h"
#include "StandInDnsmasq.h"
#include "dbus/SystemBus.h"
#include "dbus/BusCalls.h"
#include "networkmanager/AddedLinks.h"
#include "networkmanager/NmTethering.h"
#include "platform/portable_device.h"

namespace {

namespace nm = platform::networkmanager::nm;

using namespace platform;
using namespace platform::networkmanager;
using platform::testing::DbusTestBus;
using platform::testing::HeldReadings;
using platform::testing::MockSettings;
using platform::testing::NmMock;
using platform::testing::TempDir;
using platform::testing::WpaMock;
using platform::testing::KernelLinks;
using platform::testing::StandInDnsmasq;
using namespace std::chrono_literals;

const std::string kUuid = NmTethering::kProfileUuid;

// What nl80211 lists for a radio: the channels an access point may start on in the world
// domain (2.4 GHz 1 to 11) or a country's (also 36 to 48); an access point beside a station.
RadioFacts radioOf(const std::string& country, std::uint32_t stationFrequency = 0) {
    RadioFacts f;
    f.phy = "phy0";
    f.apBesideStation = true;
    f.stationFrequency = stationFrequency;
    for (std::uint32_t mhz = 2412; mhz <= 2462; mhz += 5) f.accessPointFrequencies.push_back(mhz);
    if (country != "00") {
        for (std::uint32_t mhz : {5180u, 5200u, 5220u, 5240u}) f.accessPointFrequencies.push_back(mhz);
    }
    return f;
}

// supplicant: a wpa_supplicant on the bus too. The DHCP server of a hotspot NetworkManager does not
// run is the stand-in, the addressing of its interface recorded instead of made.
struct HotspotRig {
    explicit HotspotRig(std::optional<WpaMock::Options> supplicant = std::nullopt) : nm(bus) {
        if (supplicant) wpa = std::make_unique<WpaMock>(bus, *supplicant);
        std::string error;
        system = dbus::SystemBus::open(bus.address(), error);
        if (!system) throw std::runtime_error(error);
        calls = std::make_shared<BusCalls>(system.get());
        kernel.nm = &nm;
        kernel.netClass = netClass.path();
        GroupDhcp::Options dhcp;
        dhcp.program = dnsmasq.program;
        dhcp.stateFolder = state();
        // The stand-in ends at SIGTERM: a bound far beyond a busy machine's delay costs nothing.
        dhcp.stopBound = 10s;
        dhcp.addressInterface = [this](const std::string& name, const std::string& address, int prefix, std::string&) {
            std::lock_guard lock(mutex);
            addressed.push_back(name + " " + address + "/" + std::to_string(prefix));
            return true;
        };
        tethering = std::make_unique<NmTethering>(calls, leases.path(), kernel.links(state()), netClass.path(), dhcp);
    }
    // The service's state folder.
    std::filesystem::path state() const { return stateFolder.path() / "state"; }
    // A backend besides the rig's on the same bus and radios: another service's (another state
    // folder) or another program's (none); its first reading taken, so that whatever it does at its
    // start is done.
    std::unique_ptr<NmTethering> another(const std::filesystem::path& folder) {
        auto other = std::make_unique<NmTethering>(calls, leases.path(), kernel.links(folder), netClass.path());
        std::shared_ptr<ITetheringManager> m;
        other->managerForInternetConnection(m);
        return other;
    }
    bool listed(const std::string& name) const { return std::filesystem::exists(netClass.path() / name); }
    std::vector<std::string> addressedNow() {
        std::lock_guard lock(mutex);
        return addressed;
    }
    ~HotspotRig() {
        tethering.reset();
        system->stopEventLoop();
        calls->detach();
    }
    // A Wi-Fi device free for the access point beside a wired internet connection; the device.
    std::string shareable() {
        const std::string wifi = nm.addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, "02:48:42:00:00:31");
        nm.addInternet("eth0");
        return wifi;
    }
    // The usual laptop: the internet connection comes over its only Wi-Fi radio (wlan0, a station
    // on channel 1); facts: what the kernel says of that radio, none when it cannot be read.
    std::string laptop(const std::optional<RadioFacts>& facts) {
        if (facts) kernel.setFacts("wlan0", *facts);
        const std::string wifi = nm.addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, "02:48:42:00:00:31");
        const std::string home = nm.connectWifi(wifi, "Home profile", "demo-net", 2412);
        nm.setProperty(NmMock::kPath, nm::kService, "PrimaryConnection", sdbus::Variant(sdbus::ObjectPath(home)));
        return home;
    }
    // The hotspot's manager once the backend read that the internet connection can be shared.
    std::shared_ptr<ITetheringManager> manager() {
        std::shared_ptr<ITetheringManager> m;
        CallResult r;
        EXPECT_TRUE(platform::testing::waitUntil([&] { return (r = tethering->managerForInternetConnection(m)).ok(); }, 20s))
            << r.message;
        return m;
    }
    // The laptop's hotspot configured (Auto), its radio and the interface added to it as facts say;
    // null when the manager was not had or configured.
    std::shared_ptr<ITetheringManager> laptopConfigured(const RadioFacts& facts) {
        kernel.setFacts("hs-wlan0", facts);
        laptop(facts);
        auto m = manager();
        if (!m) return nullptr;
        const CallResult r = m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::Auto}, 5s);
        EXPECT_TRUE(r.ok()) << r.message;
        return r.ok() ? m : nullptr;
    }
    // The manager of a shareable PC's hotspot, configured; null when either failed.
    std::shared_ptr<ITetheringManager> configured() {
        shareable();
        auto m = manager();
        if (!m) return nullptr;
        const CallResult r = m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::Auto}, 5s);
        EXPECT_TRUE(r.ok()) << r.message;
        return r.ok() ? m : nullptr;
    }
    // The laptop's hotspot (its station on channel 1) configured where NetworkManager makes no
    // device of the added interface, and its start that fails for it (the start's result in
    // started); null when the manager was not had or configured.
    std::shared_ptr<ITetheringManager> failedStartNetworkManagerIgnores(CallResult& started) {
        kernel.networkManagerIgnores = true;
        laptop(radioOf("00", 2412));
        auto m = manager();
        if (!m) return nullptr;
        const CallResult r = m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::Auto}, 5s);
        EXPECT_TRUE(r.ok()) << r.message;
        if (!r.ok()) return nullptr;
        started = m->startTethering(2s);
        EXPECT_FALSE(started.ok());
        EXPECT_NE(started.message.find("NetworkManager does not manage the interface hs-wlan0"), std::string::npos)
            << started.message;
        return m;
    }
    TetheringState state(ITetheringManager& m) {
        TetheringState s = TetheringState::Unknown;
        EXPECT_TRUE(m.operationalState(s).ok());
        return s;
    }

    DbusTestBus bus;
    NmMock nm;
    TempDir leases;
    TempDir netClass;
    KernelLinks kernel;
    StandInDnsmasq dnsmasq;
    TempDir stateFolder;
    std::mutex mutex;
    std::vector<std::string> addressed;  // under mutex
    std::unique_ptr<WpaMock> wpa;
    std::unique_ptr<dbus::SystemBus> system;
    std::shared_ptr<BusCalls> calls;
    std::unique_ptr<NmTethering> tethering;
};

std::string text(const sdbus::Variant& v) { return v.get<std::string>(); }

// The profiles of the hotspot's uuid the code under test asked NetworkManager to add.
std::size_t hotspotAdds(NmMock& nm) {
    std::size_t n = 0;
    for (const auto& call : nm.calls(NmMock::kSettingsPath, "AddConnection")) {
        const auto settings = call.at(0).get<MockSettings>();
        if (settings.at("connection").at("uuid").get<std::string>() == kUuid) ++n;
    }
    return n;
}
std::string bytesText(const sdbus::Variant& v) {
    const auto b = v.get<std::vector<std::uint8_t>>();
    return std::string(b.begin(), b.end());
}

TEST(NmTethering, NoInternetConnectionOrNoFreeWifiDeviceGivesNoManager) {
    HotspotRig rig;
    const std::string wifi = rig.nm.addWifiDevice("wifi0", "wlan0", nm::kDeviceDisconnected, "02:48:42:00:00:31");
    std::shared_ptr<ITetheringManager> m;
    // The answer as the backend reads it once NetworkManager's signals came.
    auto answers = [&](std::uint32_t code) {
        return platform::testing::waitUntil([&] {
            m.reset();
            return rig.tethering->managerForInternetConnection(m).code == code;
        }, 20s);
    };

    // No primary connection: no internet connection profile.
    EXPECT_TRUE(answers(kErrorNotFound));
    EXPECT_EQ(m, nullptr);

    // The internet comes over the only Wi-Fi device: an access point there would end it.
    const std::string active = rig.nm.connectWifi(wifi, "Home profile", "demo-net", 2437);
    rig.nm.setProperty(NmMock::kPath, nm::kService, "PrimaryConnection", sdbus::Variant(sdbus::ObjectPath(active)));
    EXPECT_TRUE(answers(kErrorNotSupported));

    // Over a wired connection it can be shared ...
    const std::string wifi2 = rig.nm.addWifiDevice("wifi1", "wlan1", nm::kDeviceDisconnected, "02:48:42:00:00:32");
    rig.nm.addInternet("eth0");
    EXPECT_TRUE(answers(0));
    EXPECT_NE(m, nullptr);

    // ... unless no Wi-Fi device can be an access point.
    for (const auto& d : {wifi, wifi2}) rig.nm.setProperty(d, nm::kWireless, "WirelessCapabilities", sdbus::Variant(std::uint32_t{0x0F}));
    EXPECT_TRUE(answers(kErrorNotSupported));
}

TEST(NmTethering, ConfigureMakesTheAccessPointProfileWithEverySettingAndStartAndStopDriveIt) {
    HotspotRig rig;
    const std::string wifi = rig.shareable();
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);

    // Nothing configured yet.
    AccessPointConfiguration current{"x", "y", TetheringBand::FiveGigahertz};
    ASSERT_TRUE(m->currentAccessPointConfiguration(current).ok());
    EXPECT_EQ(current.ssid, "");
    EXPECT_EQ(current.passphrase, "");
    EXPECT_EQ(rig.state(*m), TetheringState::Off);

    const AccessPointConfiguration config{"osko_616263_QX", "demo-pass-4821", TetheringBand::Auto};
    ASSERT_TRUE(m->configureAccessPoint(config, 5s).ok());
    EXPECT_EQ(hotspotAdds(rig.nm), 1u);
    std::string profile;
    const MockSettings s = rig.nm.settingsOf(kUuid, &profile);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(text(s.at("connection").at("type")), "802-11-wireless");
    EXPECT_EQ(text(s.at("connection").at("id")), NmTethering::kProfileName);
    EXPECT_FALSE(s.at("connection").at("autoconnect").get<bool>());
    EXPECT_EQ(text(s.at("802-11-wireless").at("mode")), "ap");
    EXPECT_EQ(bytesText(s.at("802-11-wireless").at("ssid")), "osko_616263_QX");
    const auto& security = s.at("802-11-wireless-security");
    EXPECT_EQ(text(security.at("key-mgmt")), "wpa-psk");
    EXPECT_EQ(security.at("proto").get<std::vector<std::string>>(), std::vector<std::string>{"rsn"});
    EXPECT_EQ(security.at("psk-flags").get<std::uint32_t>(), 0u);
    EXPECT_EQ(security.count("psk"), 0u) << "NetworkManager's GetSettings carries no secret";
    EXPECT_EQ(text(s.at("ipv4").at("method")), "shared");
    // The passphrase went to NetworkManager with the settings.
    const auto sent = rig.nm.calls(NmMock::kSettingsPath, "AddConnection").back().at(0).get<MockSettings>();
    EXPECT_EQ(text(sent.at("802-11-wireless-security").at("psk")), "demo-pass-4821");

    ASSERT_TRUE(m->currentAccessPointConfiguration(current).ok());
    EXPECT_EQ(current.ssid, "osko_616263_QX");
    EXPECT_EQ(current.passphrase, "demo-pass-4821");

    ASSERT_TRUE(m->startTethering(5s).ok());
    const auto activations = rig.nm.calls(NmMock::kPath, "ActivateConnection");
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].at(0).get<sdbus::ObjectPath>(), profile);
    EXPECT_EQ(activations[0].at(1).get<sdbus::ObjectPath>(), wifi);
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    // A start of a hotspot that is on leaves it as it is.
    ASSERT_TRUE(m->startTethering(5s).ok());
    EXPECT_EQ(rig.nm.calls(NmMock::kPath, "ActivateConnection").size(), 1u);

    // Clients: the unexpired leases of the shared connection's DHCP server (no wpa_supplicant here).
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(rig.leases.path() / "dnsmasq-wlan0.leases")
        << now + 3600 << " 02:00:00:00:00:01 10.42.0.20 phone-a *\n"
        << now - 10 << " 02:00:00:00:00:02 10.42.0.21 phone-b *\n"
        << "0 02:00:00:00:00:03 10.42.0.22 * *\n"
        << "duid 00:01:00:01:2c:00:00:00:02:48:42:00:00:31\n";
    int clients = -1;
    ASSERT_TRUE(m->clientCount(clients).ok());
    EXPECT_EQ(clients, 2);

    ASSERT_TRUE(m->stopTethering(5s).ok());
    EXPECT_EQ(rig.nm.calls(NmMock::kPath, "DeactivateConnection").size(), 1u);
    EXPECT_EQ(rig.state(*m), TetheringState::Off);
    ASSERT_TRUE(m->clientCount(clients).ok());
    EXPECT_EQ(clients, 0);
    // Stopping what is off asks nothing.
    ASSERT_TRUE(m->stopTethering(5s).ok());
    EXPECT_EQ(rig.nm.calls(NmMock::kPath, "DeactivateConnection").size(), 1u);
}

// A reading of NetworkManager that began before a start or a stop and comes to store after the
// request's own reading of the hotspot (a busy machine's moment, held open here) does not put the
// hotspot back as it was: right after the request, the state is what the request made it.
TEST(NmTethering, AReadingBegunBeforeAStartOrAStopNeverReplacesTheRequestsOwn) {
    HotspotRig rig;
    HeldReadings held;
    rig.tethering->setReadingHookForTests(held.hook());
    auto m = rig.configured();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(rig.state(*m), TetheringState::Off);
    // NetworkManager says something (its primary connection, as it is): the backend reads again.
    auto news = [&] {
        rig.nm.setProperty(NmMock::kPath, nm::kInterface, "PrimaryConnection",
                           rig.nm.property(NmMock::kPath, nm::kInterface, "PrimaryConnection"));
    };
    const struct {
        const char* what;
        std::function<CallResult()> request;
        TetheringState after;
    } requests[] = {
        {"a start", [&] { return m->startTethering(5s); }, TetheringState::On},
        {"a stop", [&] { return m->stopTethering(5s); }, TetheringState::Off},
    };
    for (const auto& r : requests) {
        // A reading of the hotspot as it is before the request, held before its store ...
        held.hold();
        news();
        ASSERT_TRUE(held.arrived(1)) << r.what;
        const CallResult done = r.request();
        ASSERT_TRUE(done.ok()) << r.what << ": " << done.message;
        // ... goes on once the request returned; the reading after it (the request asks for one)
        // comes to the gate once the held one is through.
        held.release(1);
        ASSERT_TRUE(held.arrived(2)) << r.what;
        EXPECT_EQ(rig.state(*m), r.after) << "right after " << r.what;
        held.open();
        EXPECT_TRUE(platform::testing::waitUntil([&] { return rig.state(*m) == r.after; }, 20s)) << r.what;
    }
    EXPECT_EQ(rig.nm.calls(NmMock::kPath, "DeactivateConnection").size(), 1u);
}

TEST(NmTethering, ConfiguringAgainReplacesTheSameProfilesSettings) {
    HotspotRig rig;
    rig.shareable();
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->configureAccessPoint({"osko_616263_QX", "demo-pass-4821", TetheringBand::Auto}, 5s).ok());
    ASSERT_TRUE(m->configureAccessPoint({"Demo Hotspot", "other-pass-77", TetheringBand::FiveGigahertz}, 5s).ok());
    EXPECT_EQ(hotspotAdds(rig.nm), 1u);
    std::string profile;
    const MockSettings s = rig.nm.settingsOf(kUuid, &profile);
    EXPECT_EQ(rig.nm.calls(profile, "Update").size(), 1u);
    EXPECT_EQ(bytesText(s.at("802-11-wireless").at("ssid")), "Demo Hotspot");
    EXPECT_EQ(text(s.at("802-11-wireless").at("band")), "a");
    AccessPointConfiguration current;
    ASSERT_TRUE(m->currentAccessPointConfiguration(current).ok());
    EXPECT_EQ(current.ssid, "Demo Hotspot");
    EXPECT_EQ(current.passphrase, "other-pass-77");
    EXPECT_EQ(current.band, TetheringBand::FiveGigahertz);
}

// A run that did not configure the hotspot (the service started again) reads the passphrase as
// NetworkManager hands it out: only through GetSecrets.
TEST(NmTethering, ThePassphraseOfAProfileMadeEarlierIsReadBackThroughGetSecrets) {
    HotspotRig rig;
    ASSERT_NE(rig.configured(), nullptr);
    rig.tethering = std::make_unique<NmTethering>(rig.calls, rig.leases.path());
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    AccessPointConfiguration current;
    ASSERT_TRUE(m->currentAccessPointConfiguration(current).ok());
    EXPECT_EQ(current.ssid, "Demo");
    EXPECT_EQ(current.passphrase, "demo-pass-4821");
    std::string profile;
    rig.nm.settingsOf(kUuid, &profile);
    const auto asked = rig.nm.calls(profile, "GetSecrets");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().at(0).get<std::string>(), "802-11-wireless-security");
}

// NetworkManager left to pick the channel may take 12 or 13, where the world regulatory domain (a
// PC without a country set) and the US forbid an access point to start: it never comes up. The
// profile names the channel, and asks for what the device has.
TEST(NmTethering, TheProfileNamesAChannelAnyDomainAllowsAndAsksOnlyForWhatTheDeviceHas) {
    using nm::kWifiCapability2Ghz;
    using nm::kWifiCapability5Ghz;
    using nm::kWifiCapabilityAp;
    using nm::kWifiCapabilityCcmp;
    using nm::kWifiCapabilityFrequencyValid;
    using nm::kWifiCapabilityRsn;
    using nm::kWifiCapabilityTkip;
    using nm::kWifiCapabilityWpa;
    const std::uint32_t wpa2 = kWifiCapabilityAp | kWifiCapabilityRsn | kWifiCapabilityWpa | kWifiCapabilityCcmp |
                               kWifiCapabilityTkip;
    const std::uint32_t dual = wpa2 | kWifiCapabilityFrequencyValid | kWifiCapability2Ghz | kWifiCapability5Ghz;
    const std::uint32_t only24 = wpa2 | kWifiCapabilityFrequencyValid | kWifiCapability2Ghz;
    const std::uint32_t only5 = wpa2 | kWifiCapabilityFrequencyValid | kWifiCapability5Ghz;
    struct Case {
        const char* what;
        std::uint32_t caps;
        TetheringBand band;
        const char* wantBand;
        std::uint32_t channel;
        const char* proto;
        const char* cipher;
    };
    const std::vector<Case> cases{
        {"auto on a dual-band device", NmMock::kWifiCapabilities, TetheringBand::Auto, "bg", 6, "rsn", "ccmp"},
        {"2.4 GHz asked", dual, TetheringBand::TwoPointFourGigahertz, "bg", 6, "rsn", "ccmp"},
        {"5 GHz asked of a dual-band device", dual, TetheringBand::FiveGigahertz, "a", 36, "rsn", "ccmp"},
        {"5 GHz asked of a 2.4 GHz device", only24, TetheringBand::FiveGigahertz, "bg", 6, "rsn", "ccmp"},
        {"5 GHz asked, bands unknown", wpa2, TetheringBand::FiveGigahertz, "bg", 6, "rsn", "ccmp"},
        {"a 5 GHz-only device", only5, TetheringBand::Auto, "a", 36, "rsn", "ccmp"},
        {"WPA and TKIP only", kWifiCapabilityAp | kWifiCapabilityWpa | kWifiCapabilityTkip, TetheringBand::Auto, "bg", 6,
         "wpa", "tkip"},
        {"RSN with TKIP only", kWifiCapabilityAp | kWifiCapabilityRsn | kWifiCapabilityTkip, TetheringBand::Auto, "bg", 6,
         "rsn", "tkip"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(NmTethering::canCarry(c.caps)) << c.what;
        const ConnectionSettings s = NmTethering::settingsFor({"Demo", "demo-pass-4821", c.band}, c.caps);
        EXPECT_EQ(text(s.at("802-11-wireless").at("band")), c.wantBand) << c.what;
        EXPECT_EQ(s.at("802-11-wireless").at("channel").get<std::uint32_t>(), c.channel) << c.what;
        const auto& security = s.at("802-11-wireless-security");
        EXPECT_EQ(security.at("proto").get<std::vector<std::string>>(), std::vector<std::string>{c.proto}) << c.what;
        EXPECT_EQ(security.at("pairwise").get<std::vector<std::string>>(), std::vector<std::string>{c.cipher}) << c.what;
        EXPECT_EQ(security.at("group").get<std::vector<std::string>>(), std::vector<std::string>{c.cipher}) << c.what;
    }
    // No WPA at all (WEP, an open network) carries no passphrase: no hotspot there.
    EXPECT_FALSE(NmTethering::canCarry(kWifiCapabilityAp | kWifiCapabilityCcmp | 0x03));
    EXPECT_FALSE(NmTethering::canCarry(kWifiCapabilityRsn | kWifiCapabilityCcmp));

    // What the backend sends for the device NetworkManager has.
    HotspotRig rig;
    const std::string wifi = rig.shareable();
    rig.nm.setProperty(wifi, nm::kWireless, "WirelessCapabilities", sdbus::Variant(only24));
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::FiveGigahertz}, 5s).ok());
    const MockSettings s = rig.nm.settingsOf(kUuid);
    EXPECT_EQ(text(s.at("802-11-wireless").at("band")), "bg");
    EXPECT_EQ(s.at("802-11-wireless").at("channel").get<std::uint32_t>(), NmTethering::kChannel2Ghz);
    // A device that cannot protect an access point with WPA gives no hotspot.
    rig.nm.setProperty(wifi, nm::kWireless, "WirelessCapabilities",
                       sdbus::Variant(std::uint32_t{kWifiCapabilityAp | kWifiCapabilityCcmp | 0x03}));
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        std::shared_ptr<ITetheringManager> none;
        return rig.tethering->managerForInternetConnection(none).code == kErrorNotSupported;
    }, 20s));
}

// NetworkManager answers an activation at once and brings the access point up, or gives it up,
// later: the start completes with the outcome, so the state read right after it tells.
TEST(NmTethering, AStartCompletesOnceNetworkManagersActivationIsActivatedOrHasEnded) {
    HotspotRig rig;
    auto m = rig.configured();
    ASSERT_NE(m, nullptr);

    // The access point comes up a moment after the answer: on as soon as the start returns.
    ASSERT_TRUE(m->startTethering(10s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    ASSERT_TRUE(m->stopTethering(5s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::Off);

    // It never comes up (a channel the domain forbids, the supplicant timing out): NetworkManager
    // ends the activation and removes it; the start completes and the state reads off, not on its way.
    rig.nm.setActivationOutcome("fails");
    ASSERT_TRUE(m->startTethering(10s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::Off);
    EXPECT_TRUE(rig.nm.activeConnections().size() == 1u) << "only the internet connection";

    // Still on its way when the caller's wait ends: the request timed out.
    rig.nm.setActivationOutcome("stays");
    const CallResult r = m->startTethering(1500ms);
    EXPECT_EQ(r.code, kErrorTimeout) << r.message;
    EXPECT_EQ(rig.state(*m), TetheringState::InTransition);
}

// NetworkManager bringing the access point up may answer nothing for longer than one read's bound
// (seen in a slow guest): the start keeps looking within the caller's wait.
TEST(NmTethering, AStartOutlastsNetworkManagerAnsweringLateWhileItBringsTheAccessPointUp) {
    HotspotRig rig;
    auto m = rig.configured();
    ASSERT_NE(m, nullptr);
    // NetworkManager stops answering right after it took the activation, for longer than a read waits.
    std::thread busy([&] {
        ASSERT_TRUE(platform::testing::waitUntil([&] { return !rig.nm.calls(NmMock::kPath, "ActivateConnection").empty(); },
                                                 10s));
        rig.bus.pauseMock(NmMock::kService);
        std::this_thread::sleep_for(rig.calls->readBound() + 500ms);
        rig.bus.resumeMock(NmMock::kService);
    });
    const CallResult r = m->startTethering(20s);
    busy.join();
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(rig.state(*m), TetheringState::On);
}

TEST(NmTethering, AStartWhoseProfileWasDeletedMakesAndStartsItInOneCall) {
    HotspotRig rig;
    const std::string wifi = rig.shareable();
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);

    // Without any configuration there is nothing to start.
    CallResult r = m->startTethering(5s);
    EXPECT_EQ(r.code, kErrorNotFound) << r.message;

    ASSERT_TRUE(m->configureAccessPoint({"osko_616263_QX", "demo-pass-4821", TetheringBand::TwoPointFourGigahertz}, 5s).ok());
    std::string profile;
    rig.nm.settingsOf(kUuid, &profile);
    auto p = sdbus::createProxy(rig.nm.client(), NmMock::kService, profile);
    p->finishRegistration();
    p->callMethod("Delete").onInterface("org.freedesktop.NetworkManager.Settings.Connection");
    ASSERT_TRUE(rig.nm.settingsOf(kUuid).empty());

    r = m->startTethering(5s);
    ASSERT_TRUE(r.ok()) << r.message;
    const auto calls = rig.nm.calls(NmMock::kPath, "AddAndActivateConnection");
    ASSERT_EQ(calls.size(), 1u);
    const auto sent = calls[0].at(0).get<MockSettings>();
    EXPECT_EQ(text(sent.at("802-11-wireless").at("mode")), "ap");
    EXPECT_EQ(text(sent.at("802-11-wireless").at("band")), "bg");
    EXPECT_EQ(sent.at("802-11-wireless").at("channel").get<std::uint32_t>(), NmTethering::kChannel2Ghz);
    EXPECT_EQ(bytesText(sent.at("802-11-wireless").at("ssid")), "osko_616263_QX");
    EXPECT_EQ(text(sent.at("802-11-wireless-security").at("key-mgmt")), "wpa-psk");
    EXPECT_EQ(text(sent.at("ipv4").at("method")), "shared");
    EXPECT_EQ(calls[0].at(1).get<sdbus::ObjectPath>(), wifi);
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    EXPECT_FALSE(rig.nm.settingsOf(kUuid).empty());
}

// NetworkManager 1.42 checks every profile it is given and keeps one profile of a UUID: what it
// refuses, with its own errors, and the service's profiles for every kind of device pass.
TEST(NmTethering, NetworkManagerRefusesProfilesItsChecksFailAndTheServicesPass) {
    HotspotRig rig;
    auto settingsAdd = [&](const MockSettings& s) -> std::string {
        auto p = sdbus::createProxy(rig.nm.client(), NmMock::kService, NmMock::kSettingsPath);
        p->finishRegistration();
        try {
            p->callMethod("AddConnection").onInterface("org.freedesktop.NetworkManager.Settings").withArguments(s);
        } catch (const sdbus::Error& e) {
            return e.getName() + ": " + e.getMessage();
        }
        return {};
    };
    const AccessPointConfiguration config{"Demo", "demo-pass-4821", TetheringBand::FiveGigahertz};
    const MockSettings good = NmTethering::settingsFor(config, NmMock::kWifiCapabilities);
    const std::string connection = "org.freedesktop.NetworkManager.Settings.Connection.";
    const struct {
        const char* what;
        std::function<void(MockSettings&)> change;
        std::string refusal;
    } cases[] = {
        {"a channel without a band", [](MockSettings& s) { s["802-11-wireless"].erase("band"); },
         connection + "MissingProperty: 802-11-wireless.band: 'channel' requires setting 'band' property"},
        {"a channel the band does not have",
         [](MockSettings& s) { s["802-11-wireless"]["channel"] = sdbus::Variant(std::uint32_t{15}); },
         connection + "InvalidProperty: 802-11-wireless.channel: '15' is not a valid channel"},
        {"a band that is none", [](MockSettings& s) { s["802-11-wireless"]["band"] = sdbus::Variant(std::string("5")); },
         connection + "InvalidProperty: 802-11-wireless.band: '5' is not a valid band"},
        {"no network name", [](MockSettings& s) { s["802-11-wireless"].erase("ssid"); },
         connection + "MissingProperty: 802-11-wireless.ssid: property is missing"},
        {"a passphrase too short",
         [](MockSettings& s) { s["802-11-wireless-security"]["psk"] = sdbus::Variant(std::string("short")); },
         connection + "InvalidProperty: 802-11-wireless-security.psk: property is invalid"},
    };
    for (const auto& c : cases) {
        MockSettings s = good;
        c.change(s);
        EXPECT_EQ(settingsAdd(s), c.refusal) << c.what;
    }
    EXPECT_TRUE(rig.nm.settingsOf(kUuid).empty());
    // The service's own profiles pass, whatever the device: the first is kept, a second of its
    // UUID is refused.
    bool first = true;
    for (const std::uint32_t caps :
         {NmMock::kWifiCapabilities, std::uint32_t{nm::kWifiCapabilityAp | nm::kWifiCapabilityRsn | nm::kWifiCapabilityCcmp}}) {
        for (const auto band : {TetheringBand::Auto, TetheringBand::TwoPointFourGigahertz, TetheringBand::FiveGigahertz}) {
            const std::string refusal = settingsAdd(NmTethering::settingsFor({"Demo", "demo-pass-4821", band}, caps));
            EXPECT_EQ(refusal, first ? std::string()
                                     : "org.freedesktop.NetworkManager.Settings.UuidExists: "
                                       "a connection with this UUID already exists");
            first = false;
        }
    }
    EXPECT_FALSE(rig.nm.settingsOf(kUuid).empty());
}

// A profile of the hotspot's UUID made between this backend's look-up and its add (another start,
// another run): NetworkManager refuses the second (UuidExists), and the backend configures and
// starts the one that is there.
TEST(NmTethering, AProfileMadeBetweenTheLookUpAndTheAddIsTheOneConfiguredAndStarted) {
    HotspotRig rig;
    rig.shareable();
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    const MockSettings other =
        NmTethering::settingsFor({"Other Hotspot", "other-pass-77", TetheringBand::Auto}, NmMock::kWifiCapabilities);
    rig.nm.profileMadeAfterNextLookup(other);
    CallResult r = m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::Auto}, 5s);
    ASSERT_TRUE(r.ok()) << r.message;
    std::string profile;
    MockSettings s = rig.nm.settingsOf(kUuid, &profile);
    EXPECT_EQ(bytesText(s.at("802-11-wireless").at("ssid")), "Demo");
    EXPECT_EQ(rig.nm.calls(profile, "Update").size(), 1u);

    // Deleted, then made again while a start made it anew: the start activates the one there.
    auto p = sdbus::createProxy(rig.nm.client(), NmMock::kService, profile);
    p->finishRegistration();
    p->callMethod("Delete").onInterface("org.freedesktop.NetworkManager.Settings.Connection");
    rig.nm.profileMadeAfterNextLookup(other);
    r = m->startTethering(10s);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(rig.nm.calls(NmMock::kPath, "ActivateConnection").size(), 1u);
    EXPECT_EQ(rig.state(*m), TetheringState::On);
}

// The regulatory domain decides where an access point may start (the world domain, as on a PC
// without a country set and in the test guest: 2.4 GHz channels 1 to 11): NetworkManager fails
// the activation of one on a channel it forbids, and the start reads the hotspot off.
// NetworkManager fails an access point on a channel the regulatory domain forbids (channel 36 on a
// PC without a country set): where the radio's permitted channels are read, a hotspot asked for on
// 5 GHz starts on 2.4 GHz there, and the log says so; once a country allows 5 GHz it starts there.
TEST(NmTethering, AHotspotAskedForOn5GhzStartsWhereTheDomainLetsItElseOn24Ghz) {
    HotspotRig rig;
    rig.kernel.setFacts("wlan0", radioOf("00"));
    rig.shareable();
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    const AccessPointConfiguration five{"Demo", "demo-pass-4821", TetheringBand::FiveGigahertz};
    ASSERT_TRUE(m->configureAccessPoint(five, 5s).ok());
    ASSERT_TRUE(m->startTethering(10s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::On) << "not on channel 36, which the world domain forbids";
    MockSettings s = rig.nm.settingsOf(kUuid);
    EXPECT_EQ(text(s.at("802-11-wireless").at("band")), "bg");
    EXPECT_EQ(s.at("802-11-wireless").at("channel").get<std::uint32_t>(), 6u);
    EXPECT_NE(rig.kernel.log().find("hotspot: the radio of wlan0 (phy0) may start no access point on 5 GHz"),
              std::string::npos)
        << rig.kernel.log();
    EXPECT_NE(rig.kernel.log().find("2.4 GHz channel 6"), std::string::npos) << rig.kernel.log();
    ASSERT_TRUE(m->stopTethering(5s).ok());

    // A country set: the profile made for 2.4 GHz is moved to 5 GHz at the next start.
    rig.nm.setCountry("DE");
    rig.kernel.setFacts("wlan0", radioOf("DE"));
    ASSERT_TRUE(m->configureAccessPoint(five, 5s).ok());
    ASSERT_TRUE(m->startTethering(10s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    s = rig.nm.settingsOf(kUuid);
    EXPECT_EQ(text(s.at("802-11-wireless").at("band")), "a");
    EXPECT_EQ(s.at("802-11-wireless").at("channel").get<std::uint32_t>(), 36u);
    ASSERT_TRUE(m->stopTethering(5s).ok());

    // A profile left on 5 GHz when the domain forbids it now is moved back before it starts, its
    // passphrase kept.
    rig.nm.setCountry("00");
    rig.kernel.setFacts("wlan0", radioOf("00"));
    ASSERT_TRUE(m->startTethering(10s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    s = rig.nm.settingsOf(kUuid);
    EXPECT_EQ(s.at("802-11-wireless").at("channel").get<std::uint32_t>(), 6u);
    std::string profile;
    rig.nm.settingsOf(kUuid, &profile);
    EXPECT_EQ(rig.nm.passphraseOf(profile), "demo-pass-4821");
}

// The usual laptop: the internet comes over its only Wi-Fi radio. The hotspot runs on an interface
// added to that radio (an address of its own derived from the station's), once NetworkManager
// manages it, on the station's channel; the station's connection stays; the interface goes when
// the hotspot stops and when the backend ends.
TEST(NmTethering, OverTheOnlyWifiRadioTheHotspotRunsOnAnInterfaceAddedBesideTheStation) {
    HotspotRig rig;
    std::filesystem::create_directories(rig.netClass.path() / "wlan0");
    std::ofstream(rig.netClass.path() / "wlan0" / "address") << "02:48:42:00:00:31\n";
    rig.kernel.setFacts("hs-wlan0", radioOf("00", 2412));
    const std::string home = rig.laptop(radioOf("00", 2412));
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(rig.kernel.addedNames().empty()) << "nothing is added before the hotspot starts";

    ASSERT_TRUE(m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::FiveGigahertz}, 5s).ok());
    ASSERT_TRUE(m->startTethering(10s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    std::string device;
    {
        std::lock_guard lock(rig.kernel.mutex);
        ASSERT_EQ(rig.kernel.added, std::vector<std::string>{"hs-wlan0"});
        EXPECT_EQ(rig.kernel.radios[0], "wlan0");
        EXPECT_EQ(rig.kernel.addresses[0], (std::array<std::uint8_t, 6>{0x06, 0x48, 0x42, 0x00, 0x00, 0x31}));
        device = rig.kernel.devices[0];
    }
    const auto activations = rig.nm.calls(NmMock::kPath, "ActivateConnection");
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].at(1).get<sdbus::ObjectPath>(), device);
    EXPECT_EQ(rig.dnsmasq.pid(), 0) << "NetworkManager's shared mode serves the addresses";
    EXPECT_TRUE(rig.addressedNow().empty());
    // On the station's channel, which the log tells where 5 GHz was asked for.
    const MockSettings s = rig.nm.settingsOf(kUuid);
    EXPECT_EQ(text(s.at("802-11-wireless").at("band")), "bg");
    EXPECT_EQ(s.at("802-11-wireless").at("channel").get<std::uint32_t>(), 1u);
    EXPECT_NE(rig.kernel.log().find("2.4 GHz channel 1, not on 5 GHz"), std::string::npos) << rig.kernel.log();
    // The station's connection is still there.
    const auto active = rig.nm.activeConnections();
    EXPECT_NE(std::find(active.begin(), active.end(), home), active.end());

    ASSERT_TRUE(m->stopTethering(5s).ok());
    EXPECT_EQ(rig.kernel.removedNames(), std::vector<std::string>{"hs-wlan0"});
    ASSERT_TRUE(m->startTethering(10s).ok());
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    EXPECT_EQ(rig.kernel.addedNames().size(), 2u);
    // The service stops with the hotspot on: the interface goes with it.
    rig.tethering.reset();
    EXPECT_EQ(rig.kernel.removedNames(), (std::vector<std::string>{"hs-wlan0", "hs-wlan0"}));
}

// A hotspot beside the station that NetworkManager gives up by itself takes its interface with it.
TEST(NmTethering, TheAddedInterfaceGoesWhenTheHotspotBesideTheStationEndsByItself) {
    HotspotRig rig;
    rig.laptop(radioOf("00", 2412));
    rig.kernel.setFacts("hs-wlan0", radioOf("00", 2412));
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::Auto}, 5s).ok());
    rig.nm.setActivationOutcome("fails");
    m->startTethering(10s);
    EXPECT_EQ(rig.state(*m), TetheringState::Off);
    EXPECT_EQ(rig.kernel.addedNames(), std::vector<std::string>{"hs-wlan0"});
    EXPECT_TRUE(platform::testing::waitUntil([&] { return !rig.kernel.removedNames().empty(); }, 10s));
    EXPECT_EQ(rig.kernel.removedNames(), std::vector<std::string>{"hs-wlan0"});
}

// Where the radio cannot, or NetworkManager does not take the added interface, nothing is left
// behind and the refusal names the radio and why.
TEST(NmTethering, ARadioThatCannotRunTheHotspotBesideItsStationIsRefusedInWords) {
    struct Case {
        const char* what;
        bool readable;
        bool beside;
        const char* words;
    };
    const std::vector<Case> cases{
        {"no access point beside a station", true, false,
         "the internet connection cannot be shared over Wi-Fi: it comes over the Wi-Fi of wlan0 (phy0), and that "
         "radio's driver cannot run a hotspot beside its Wi-Fi connection"},
        {"the radio cannot be read", false, true,
         "the internet connection cannot be shared over Wi-Fi: it comes over the Wi-Fi of wlan0, whose radio cannot be "
         "asked whether it can run a hotspot beside that connection (no nl80211 answer for wlan0)"},
    };
    for (const auto& c : cases) {
        HotspotRig rig;
        RadioFacts f = radioOf("00", 2412);
        f.apBesideStation = c.beside;
        rig.laptop(c.readable ? std::optional<RadioFacts>(f) : std::nullopt);
        CallResult r;
        EXPECT_TRUE(platform::testing::waitUntil([&] {
            std::shared_ptr<ITetheringManager> none;
            r = rig.tethering->managerForInternetConnection(none);
            return r.code == kErrorNotSupported;
        }, 20s)) << c.what << ": " << r.message;
        EXPECT_EQ(r.message, c.words) << c.what;
        EXPECT_TRUE(rig.kernel.addedNames().empty()) << c.what;
    }

    // NetworkManager makes no device of the added interface and no wpa_supplicant can run the
    // hotspot there instead: the start fails within its wait, says why, and the interface goes.
    HotspotRig rig;
    CallResult started;
    ASSERT_NE(rig.failedStartNetworkManagerIgnores(started), nullptr);
    EXPECT_EQ(rig.kernel.removedNames(), std::vector<std::string>{"hs-wlan0"});
    EXPECT_TRUE(rig.nm.calls(NmMock::kPath, "ActivateConnection").empty());
}

// Beside a station on a channel where the domain lets no access point start (5 GHz channel 36
// without a country set), a radio that runs two channels at once runs the hotspot on 2.4 GHz; one
// that runs one at a time can run it nowhere: the start is refused with that reason, and nothing is
// added to the radio.
TEST(NmTethering, BesideAStationWhereNoAccessPointMayStartARadioOfOneChannelRefusesTheHotspot) {
    for (const std::uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        HotspotRig rig;
        RadioFacts facts = radioOf("00", 5180);
        facts.channelsAtOnce = channels;
        auto m = rig.laptopConfigured(facts);
        ASSERT_NE(m, nullptr);
        const CallResult started = m->startTethering(10s);
        const std::string forbidden = "the radio of wlan0 (phy0) may start no access point on channel 36, where its "
                                      "Wi-Fi connection is (the regulatory domain forbids it there)";
        if (channels == 1) {
            EXPECT_EQ(started.code, kErrorNotSupported);
            EXPECT_EQ(started.message, "the hotspot cannot start: " + forbidden +
                                           ", and it runs one channel at a time, so no access point can run beside "
                                           "that connection");
            EXPECT_TRUE(rig.kernel.addedNames().empty());
            EXPECT_TRUE(rig.nm.calls(NmMock::kPath, "ActivateConnection").empty());
            EXPECT_NE(rig.kernel.log().find("hotspot: " + forbidden + ", and it runs one channel at a time"),
                      std::string::npos)
                << rig.kernel.log();
            EXPECT_EQ(rig.kernel.log().find("instead"), std::string::npos) << rig.kernel.log();
            EXPECT_EQ(rig.state(*m), TetheringState::Off);
        } else {
            ASSERT_TRUE(started.ok()) << started.message;
            EXPECT_EQ(rig.state(*m), TetheringState::On);
            EXPECT_EQ(rig.nm.settingsOf(kUuid).at("802-11-wireless").at("channel").get<std::uint32_t>(), 6u);
            EXPECT_NE(rig.kernel.log().find("hotspot: " + forbidden + ": the access point runs on 2.4 GHz channel 6 "
                                            "instead"),
                      std::string::npos)
                << rig.kernel.log();
        }
    }
}

// Where NetworkManager does not manage the interface added beside the station, wpa_supplicant runs
// the hotspot there with its configured name and passphrase on the station's channel, and the
// service's own DHCP server hands out addresses of a network apart from the Wi-Fi Direct group's.
// However the hotspot ends, wpa_supplicant's interface, the DHCP server and the added interface go.
// NetworkManager makes no device of the interface, or an unmanaged one (an unmanaged-devices rule).
TEST(NmTethering, WhereNetworkManagerDoesNotManageTheAddedInterfaceWpaSupplicantRunsTheHotspot) {
    struct Case {
        const char* what;
        bool deviceShown;  // NetworkManager shows an unmanaged device of the interface
        std::function<void(HotspotRig&, ITetheringManager&)> end;
        bool stateAfter;  // the state can be asked after the end
    };
    const std::vector<Case> cases{
        {"stopped", false, [](HotspotRig&, ITetheringManager& m) { EXPECT_TRUE(m.stopTethering(5s).ok()); }, true},
        {"stopped, its device unmanaged", true,
         [](HotspotRig&, ITetheringManager& m) { EXPECT_TRUE(m.stopTethering(5s).ok()); }, true},
        {"wpa_supplicant drops it", false,
         [](HotspotRig& rig, ITetheringManager&) { rig.wpa->dropInterface(rig.wpa->interfaceOf("hs-wlan0")); }, true},
        {"the radio goes off", true,
         [](HotspotRig& rig, ITetheringManager&) {
             rig.wpa->setInterfaceProperty(rig.wpa->interfaceOf("hs-wlan0"), "State",
                                           sdbus::Variant(std::string("interface_disabled")));
         },
         true},
        {"the service's stop", false, [](HotspotRig& rig, ITetheringManager&) { rig.system->beginStop(); }, false},
        {"the backend ends", true, [](HotspotRig& rig, ITetheringManager&) { rig.tethering.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HotspotRig rig(WpaMock::Options{});
        rig.kernel.networkManagerIgnores = !c.deviceShown;
        rig.kernel.networkManagerUnmanages = c.deviceShown;
        const std::string home = rig.laptop(radioOf("00", 2412));
        auto m = rig.manager();
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->configureAccessPoint({"Demo", "demo-pass-4821", TetheringBand::FiveGigahertz}, 5s).ok());
        const CallResult started = m->startTethering(3s);
        ASSERT_TRUE(started.ok()) << started.message;
        EXPECT_EQ(rig.state(*m), TetheringState::On);
        EXPECT_EQ(rig.kernel.addedNames(), std::vector<std::string>{"hs-wlan0"});
        EXPECT_TRUE(rig.nm.calls(NmMock::kPath, "ActivateConnection").empty());

        const std::string own = rig.wpa->interfaceOf("hs-wlan0");
        ASSERT_FALSE(own.empty());
        const auto networks = rig.wpa->calls(own, "AddNetwork");
        ASSERT_EQ(networks.size(), 1u);
        const auto network = networks[0].at(0).get<std::map<std::string, sdbus::Variant>>();
        EXPECT_EQ(bytesText(network.at("ssid")), "Demo");
        EXPECT_EQ(text(network.at("psk")), "demo-pass-4821");
        EXPECT_EQ(network.at("mode").get<std::int32_t>(), 2);
        EXPECT_EQ(network.at("frequency").get<std::int32_t>(), 2412) << "the station's channel";
        EXPECT_EQ(text(network.at("key_mgmt")), "WPA-PSK");

        ASSERT_TRUE(rig.dnsmasq.started()) << rig.dnsmasq.progress();
        EXPECT_EQ(rig.addressedNow(), std::vector<std::string>{"hs-wlan0 192.168.48.1/24"});
        const auto args = rig.dnsmasq.args();
        for (const char* wanted : {"--interface=hs-wlan0", "--dhcp-range=192.168.48.10,192.168.48.254,255.255.255.0,1h"}) {
            EXPECT_NE(std::find(args.begin(), args.end(), wanted), args.end()) << wanted;
        }
        // The clients: the leases handed out (this wpa_supplicant lists no stations).
        int clients = -1;
        EXPECT_TRUE(platform::testing::waitUntil([&] { return m->clientCount(clients).ok() && clients == 1; }, 10s))
            << clients;
        // The station's connection is still there.
        const auto active = rig.nm.activeConnections();
        EXPECT_NE(std::find(active.begin(), active.end(), home), active.end());

        c.end(rig, *m);
        EXPECT_TRUE(platform::testing::waitUntil([&] { return rig.wpa->interfaceOf("hs-wlan0").empty(); }, 10s));
        EXPECT_TRUE(rig.dnsmasq.gone());
        EXPECT_TRUE(rig.dnsmasq.askedToEnd());
        EXPECT_TRUE(platform::testing::waitUntil([&] { return !rig.kernel.removedNames().empty(); }, 10s));
        EXPECT_EQ(rig.kernel.removedNames(), std::vector<std::string>{"hs-wlan0"});
        if (c.stateAfter) {
            EXPECT_EQ(rig.state(*m), TetheringState::Off);
        }
    }
}

// An access point of its own that does not come up fails the start, says why, and leaves nothing.
TEST(NmTethering, AHotspotWpaSupplicantCannotBringUpFailsAndLeavesNothingBehind) {
    WpaMock::Options supplicant;
    supplicant.accessPointsStart = false;
    HotspotRig rig(supplicant);
    CallResult started;
    const auto m = rig.failedStartNetworkManagerIgnores(started);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(started.message.find("the access point on hs-wlan0 did not start"), std::string::npos) << started.message;
    EXPECT_TRUE(rig.wpa->interfaceOf("hs-wlan0").empty());
    EXPECT_EQ(rig.kernel.removedNames(), std::vector<std::string>{"hs-wlan0"});
    EXPECT_EQ(rig.dnsmasq.pid(), 0);
    EXPECT_EQ(rig.state(*m), TetheringState::Off);
}

// The interface a killed run of the service added beside a station (and recorded in its state
// folder) goes when the next run starts. No other goes, whatever its name: a user's own "hs-"
// interface, one of the name that another service made, one of the name made again since the
// record (another index), nor the killed run's own where the program starting is not the service
// (harboServiceWin7 builds the same platform on the same state folder).
TEST(NmTethering, OnlyTheInterfaceAKilledRunOfTheServiceRecordedGoesAtTheStart) {
    struct Case {
        const char* what;
        bool recorded;     // the killed run recorded hs-wlan0
        bool madeAgain;    // hs-wlan0 was removed and made again since (another index)
        bool theService;   // the program that starts holds the state folder
        bool removed;      // hs-wlan0 goes
    };
    const std::vector<Case> cases{
        {"the killed run's own", true, false, true, true},
        {"someone else's of the name", false, false, true, false},
        {"made again since the record", true, true, true, false},
        {"the killed run's own, the program starting is not the service", true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HotspotRig rig;
        rig.tethering.reset();
        std::string error;
        const auto links = rig.kernel.links();
        ASSERT_TRUE(links.add("wlan0", "hs-wlan0", NmTethering::addedAddress({}), error)) << error;
        ASSERT_TRUE(links.add("wlan0", "hs-foo", NmTethering::addedAddress({}), error)) << error;  // a user's own
        std::filesystem::create_directories(rig.netClass.path() / "hs-bridge");                     // not wireless
        if (c.recorded) {
            AddedLinkRecord killed(rig.state(), "hotspot-interface", rig.netClass.path());
            ASSERT_TRUE(killed.keep("hs-wlan0", error)) << error;
        }
        if (c.madeAgain) {
            links.remove("hs-wlan0");
            ASSERT_TRUE(links.add("wlan0", "hs-wlan0", NmTethering::addedAddress({}), error)) << error;
        }
        const auto before = rig.kernel.removedNames().size();
        rig.tethering = rig.another(c.theService ? rig.state() : std::filesystem::path());
        const auto removed = rig.kernel.removedNames();
        EXPECT_EQ(removed.size() - before, c.removed ? 1u : 0u);
        EXPECT_EQ(rig.listed("hs-wlan0"), !c.removed);
        EXPECT_TRUE(rig.listed("hs-foo"));
        EXPECT_TRUE(rig.listed("hs-bridge"));
        EXPECT_EQ(rig.kernel.log().find("removed hs-wlan0") != std::string::npos, c.removed) << rig.kernel.log();
        // The record is read once: the next start removes nothing either way.
        rig.tethering = rig.another(c.theService ? rig.state() : std::filesystem::path());
        EXPECT_EQ(rig.kernel.removedNames(), removed);
    }
}

// While the service's hotspot runs beside the station, another service on another state folder and
// harboServiceWin7 on the same one start: its interface stays. The service's own stop removes it.
TEST(NmTethering, AnotherProgramStartingLeavesTheHotspotsInterfaceAlone) {
    HotspotRig rig;
    auto m = rig.laptopConfigured(radioOf("00", 2412));
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->startTethering(10s).ok());
    ASSERT_TRUE(rig.listed("hs-wlan0"));
    TempDir otherState;
    const auto otherService = rig.another(otherState.path());
    const auto launcher = rig.another({});
    EXPECT_TRUE(rig.listed("hs-wlan0"));
    EXPECT_TRUE(rig.kernel.removedNames().empty());
    EXPECT_EQ(rig.state(*m), TetheringState::On);
    ASSERT_TRUE(m->stopTethering(5s).ok());
    EXPECT_EQ(rig.kernel.removedNames(), std::vector<std::string>{"hs-wlan0"});
    EXPECT_FALSE(rig.listed("hs-wlan0"));
}

// An interface of the hotspot's name that is not the service's (a user's, another service's) stays
// where the hotspot would add its own: the start fails and says why.
TEST(NmTethering, AnInterfaceOfTheHotspotsNameThatIsNotTheServicesStaysAndTheStartSaysWhy) {
    HotspotRig rig;
    std::string error;
    // Not NetworkManager's (where it is, the hotspot may run on it as on any free Wi-Fi device).
    rig.kernel.networkManagerIgnores = true;
    ASSERT_TRUE(rig.kernel.links().add("wlan0", "hs-wlan0", NmTethering::addedAddress({}), error)) << error;
    rig.kernel.networkManagerIgnores = false;
    auto m = rig.laptopConfigured(radioOf("00", 2412));
    ASSERT_NE(m, nullptr);
    const CallResult started = m->startTethering(5s);
    EXPECT_EQ(started.code, kErrorNotSupported) << started.message;
    EXPECT_NE(started.message.find("an interface named hs-wlan0 is there already"), std::string::npos) << started.message;
    EXPECT_TRUE(rig.listed("hs-wlan0"));
    EXPECT_TRUE(rig.kernel.removedNames().empty());
    rig.tethering.reset();
    EXPECT_TRUE(rig.listed("hs-wlan0"));
    EXPECT_TRUE(rig.kernel.removedNames().empty());
}

TEST(NmTethering, TheAddedInterfacesAddressIsLocalUnicastAndNeverTheStations) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::array<std::uint8_t, 6>>> cases{
        {{0x00, 0x1b, 0x44, 0x11, 0x3a, 0xb7}, {0x06, 0x1b, 0x44, 0x11, 0x3a, 0xb7}},
        {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x06, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{0x06, 0x00, 0x00, 0x00, 0x01, 0x00}, {0x02, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x06, 0x00, 0x5e, 0x00, 0x00, 0x01}},
    };
    for (const auto& [station, added] : cases) {
        EXPECT_EQ(NmTethering::addedAddress(station), added);
        EXPECT_NE(std::vector<std::uint8_t>(added.begin(), added.end()), station);
    }
    const auto unknown = NmTethering::addedAddress({});
    EXPECT_EQ(unknown[0] & 0x03, 0x02);
}

TEST(NmTethering, AConfigurationTheAccessPointCannotCarryIsRefusedAndNothingIsSent) {
    HotspotRig rig;
    rig.shareable();
    auto m = rig.manager();
    ASSERT_NE(m, nullptr);
    const AccessPointConfiguration refused[] = {
        {"", "demo-pass-4821", TetheringBand::Auto},
        {std::string(33, 'n'), "demo-pass-4821", TetheringBand::Auto},
        {"Demo", "short7!", TetheringBand::Auto},
        {"Demo", std::string(64, 'g'), TetheringBand::Auto},
        {"Demo", "caf\xC3\xA9-pass-word", TetheringBand::Auto},
        {"Demo", "demo-pass-4821", TetheringBand::SixGigahertz},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(m->configureAccessPoint(c, 5s).code, kErrorInvalidArgument) << c.ssid << " / band " << static_cast<int>(c.band);
    }
    EXPECT_EQ(hotspotAdds(rig.nm), 0u);
    // A raw key of 64 hexadecimal digits is a passphrase the access point takes.
    EXPECT_TRUE(m->configureAccessPoint({"Demo", std::string(64, 'a'), TetheringBand::Auto}, 5s).ok());
}

TEST(NmTethering, TheClientCountIsWpaSupplicantsStationListWhenItHasOne) {
    HotspotRig rig;
    WpaMock::Options options;
    options.hotspotStations = 3;
    WpaMock wpa(rig.bus, options);
    auto m = rig.configured();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->startTethering(5s).ok());
    int clients = -1;
    ASSERT_TRUE(m->clientCount(clients).ok());
    EXPECT_EQ(clients, 3);
}

TEST(NmTethering, WithNeitherStationsNorLeasesTheClientsCannotBeCounted) {
    HotspotRig rig;
    auto m = rig.configured();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->startTethering(5s).ok());
    int clients = -1;
    EXPECT_FALSE(m->clientCount(clients).ok());
}

TEST(NmTethering, ARequestNetworkManagerDoesNotAnswerInTimeFailsWithTheTimeout) {
    HotspotRig rig;
    auto m = rig.configured();
    ASSERT_NE(m, nullptr);
    auto nm = sdbus::createProxy(rig.nm.client(), NmMock::kService, NmMock::kPath);
    nm->finishRegistration();
    nm->callMethod("AddMethod")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string(nm::kService), std::string("ActivateConnection"), std::string("ooo"), std::string("o"),
                       std::string("import time\ntime.sleep(3)\nret = dbus.ObjectPath('/')"));
    const auto began = std::chrono::steady_clock::now();
    const CallResult r = m->startTethering(400ms);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.code, kErrorTimeout) << r.message;
    EXPECT_LT(took, 2500ms);
}

TEST(NmTethering, LeasesCountWhileTheyLast) {
    EXPECT_EQ(unexpiredLeases("", 1000), 0);
    EXPECT_EQ(unexpiredLeases("2000 02:00:00:00:00:01 10.42.0.20 a *\n999 02:00:00:00:00:02 10.42.0.21 b *\n", 1000), 1);
    EXPECT_EQ(unexpiredLeases("0 02:00:00:00:00:01 10.42.0.20 a *\n", 1000), 1);
    EXPECT_EQ(unexpiredLeases("duid 00:01\nbroken\n-5 x y\n1e9 02 10.0.0.1\n", 1000), 0);
}

TEST(NmTethering, WithoutNetworkManagerThereIsNoManager) {
    DbusTestBus bus;
    std::string error;
    auto system = dbus::SystemBus::open(bus.address(), error);
    ASSERT_NE(system, nullptr) << error;
    auto calls = std::make_shared<BusCalls>(system.get());
    {
        NmTethering tethering(calls, "/nonexistent");
        std::shared_ptr<ITetheringManager> m;
        EXPECT_EQ(tethering.managerForInternetConnection(m).code, kErrorNotFound);
        EXPECT_EQ(m, nullptr);
    }
    system->stopEventLoop();
    calls->detach();
    NmTethering without(std::make_shared<BusCalls>(nullptr), "/nonexistent");
    std::shared_ptr<ITetheringManager> m;
    EXPECT_EQ(without.managerForInternetConnection(m).code, kErrorNotFound);
}

}  // namespace
