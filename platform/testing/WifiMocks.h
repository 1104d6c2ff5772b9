#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "DbusTestBus.h"

namespace platform::testing {

using MockSettings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

// NetworkManager as python3-dbusmock's "networkmanager" template plays it on a test bus, with the
// steps the Wi-Fi tests take: devices, an internet connection, networks to be connected to, the
// radio switches, and reading back what the code under test asked of it. The template lacks a few
// things NetworkManager has (the primary connection, a device's current access point, an
// AddAndActivateConnection that makes an access point) and does others its own way: here, as
// NetworkManager 1.42 does, GetSettings carries no secrets (GetSecrets does), Update replaces a
// profile's settings, AddConnection, AddAndActivateConnection and Update check the settings
// (NetworkManager src/libnm-core-impl/nm-setting-wireless.c, verify: "'channel' requires setting
// 'band' property" ...) and a second profile of a UUID is refused (UuidExists,
// src/core/settings/nm-settings.c), and an activation is answered at once and activated (or failed,
// as an access point on a channel the regulatory domain forbids) later.
class NmMock {
public:
    static constexpr const char* kService = "org.freedesktop.NetworkManager";
    static constexpr const char* kPath = "/org/freedesktop/NetworkManager";
    static constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
    // A Wi-Fi device's WirelessCapabilities unless the test says otherwise: what NetworkManager
    // reports for a mac80211_hwsim radio (WEP, TKIP, CCMP, WPA, RSN, AP, ad-hoc, 2.4 and 5 GHz, mesh).
    static constexpr std::uint32_t kWifiCapabilities = 14335;

    // Starts the template on bus (parameters: its JSON parameters, e.g. the radio switches).
    explicit NmMock(DbusTestBus& bus, const std::string& parametersJson = "{}");

    // A Wi-Fi device (NMDeviceState state) with its permanent hardware address; its object path.
    std::string addWifiDevice(const std::string& name, const std::string& interfaceName, std::uint32_t state,
                              const std::string& permanentAddress);
    // A wired device carrying the internet connection (NetworkManager's primary connection).
    std::string addInternet(const std::string& interfaceName);
    // Connects a Wi-Fi device to a network: an access point (frequency in MHz), a profile, an
    // active connection; the device's ActiveAccessPoint names the access point. Active connection path.
    std::string connectWifi(const std::string& device, const std::string& profile, const std::string& ssid,
                            std::uint32_t frequency);

    // A property changed as NetworkManager announces it (org.freedesktop.DBus.Properties).
    void setProperty(const std::string& path, const std::string& interface, const std::string& name,
                     const sdbus::Variant& value);
    // A property changed as older NetworkManager releases announce it (the template's SetProperty:
    // the interface's own PropertiesChanged signal).
    void setLegacyProperty(const std::string& path, const std::string& interface, const std::string& name,
                           const sdbus::Variant& value);
    // What the activations asked for from now on do once answered (about 0.3 s later):
    // "activates" (the default), "fails" (deactivated and gone), "stays" (activating). An access
    // point on a channel the regulatory domain forbids fails whatever is set.
    void setActivationOutcome(const std::string& outcome);
    // Another program makes a profile of these settings right after the next GetConnectionByUuid,
    // which answers as before it did (a race between a look-up and an add).
    void profileMadeAfterNextLookup(const MockSettings& settings);
    // The kernel's regulatory domain: "00" (the world domain, the default, as on a PC without a
    // country set: access points on 2.4 GHz channels 1 to 11 only) or a country's (channels 1 to
    // 13 and 36 to 48).
    void setCountry(const std::string& country);
    // A device's state changes as NetworkManager announces it (StateChanged).
    void setDeviceState(const std::string& device, std::uint32_t state);
    // A new Wi-Fi interface in the kernel, met as NetworkManager 1.42 meets one: it makes a managed
    // device of it and gives it to wpa_supplicant as its own interface (CreateInterface, when
    // wpa_supplicant is on the bus); told to leave the device unmanaged (its Managed property set
    // false) it goes to "unmanaged" and removes that interface from wpa_supplicant again. The
    // device's path. Both may be called from any thread (each over a connection of its own).
    // givesBack false: a NetworkManager that never answers being told to leave it alone.
    std::string wifiLinkAdded(const std::string& interfaceName, bool givesBack = true);
    // A new Wi-Fi interface an unmanaged-devices rule covers: NetworkManager makes an unmanaged
    // device of it (Managed false, "unmanaged") and gives it to no wpa_supplicant. The device's path.
    std::string wifiLinkUnmanaged(const std::string& interfaceName);
    // The interface gone from the kernel: NetworkManager drops its device.
    void wifiLinkRemoved(const std::string& interfaceName);
    sdbus::Variant property(const std::string& path, const std::string& interface, const std::string& name);

    // The calls of one method on one object, each with its arguments, oldest first.
    std::vector<std::vector<sdbus::Variant>> calls(const std::string& path, const std::string& method);
    // The stored settings of a profile found by its uuid (empty when there is none), and its path.
    MockSettings settingsOf(const std::string& uuid, std::string* path = nullptr);
    // The passphrase NetworkManager keeps for a profile (GetSecrets of its security setting).
    std::string passphraseOf(const std::string& profilePath);
    std::vector<std::string> activeConnections();

    sdbus::IConnection& client() { return bus_.client(); }

private:
    DbusTestBus& bus_;
    std::atomic<int> names_{0};
};

// wpa_supplicant as a plain dbusmock service: a P2P device whose GroupAdd makes an autonomous group
// ("p2p-wlan0-0", legacy SSID and passphrase) and announces it, whose group's Disconnect ends it,
// and stations the test lets join and leave; interfaces made and removed over the bus
// (CreateInterface, RemoveInterface, GetInterface, InterfaceAdded and InterfaceRemoved), each with
// a network of its own whose SelectNetwork brings an access point up (State "completed"). As 2.10 does (hostap 2.10 dbus/dbus_new.c: the
// Interface properties have no MACAddress, which came after 2.10; the P2P device the driver makes,
// "p2p-dev-wlan0", is no network interface and gets no object), the P2P device is the Wi-Fi
// interface's own object, with no address: the kernel gives that.
class WpaMock {
public:
    static constexpr const char* kService = "fi.w1.wpa_supplicant1";
    static constexpr const char* kPath = "/fi/w1/wpa_supplicant1";
    static constexpr const char* kDevicePath = "/fi/w1/wpa_supplicant1/Interfaces/1";
    static constexpr const char* kGroupInterfacePath = "/fi/w1/wpa_supplicant1/Interfaces/2";
    static constexpr const char* kGroupPath = "/fi/w1/wpa_supplicant1/Interfaces/2/Groups/1";
    static constexpr const char* kHotspotInterfacePath = "/fi/w1/wpa_supplicant1/Interfaces/3";

    struct Options {
        // The Wi-Fi interface whose object carries the P2P device (2.10 exports no "p2p-dev-*"):
        // unless a test says otherwise one every machine has, so that programs run on this machine
        // read its address from the kernel.
        std::string deviceInterface = "lo";
        std::string ssid = "DIRECT-hb-DEMOPC";
        std::string passphrase = "mock-group-pass-5";
        // What GroupAdd does: "starts" (answered, then GroupStarted), "fails" (answered InvalidArgs,
        // as 2.10 answers a group that cannot start), "nothing" (answered, no group).
        std::string onGroupAdd = "starts";
        // Seconds GroupAdd takes to answer (the group is announced after the answer).
        int groupAddSeconds = 0;
        // An interface for the hotspot's Wi-Fi device with this many stations (Stations); -1: none.
        int hotspotStations = -1;
        std::string hotspotInterface = "wlan0";
        // NetworkManager manages the P2P device's interface. NetworkManager 1.42's supplicant
        // interface takes every GroupStarted on the interface it manages as its P2P device's group
        // and, that device not connecting to a peer, drops the group's interface, which
        // wpa_supplicant then removes: GroupFinished and InterfaceRemoved about 60 ms after the
        // group started.
        bool networkManagerDropsGroups = false;
        // Whether SelectNetwork on an interface made over the bus brings its access point up.
        bool accessPointsStart = true;
        // A scan of the P2P device's interface (its station's) holds the radio (Scanning true) and
        // lasts until AbortScan ends it: no access point or group comes up on the radio meanwhile,
        // as wpa_supplicant queues them behind the scan's radio work.
        bool radioScans = false;
    };

    WpaMock(DbusTestBus& bus, Options options);
    explicit WpaMock(DbusTestBus& bus) : WpaMock(bus, Options{}) {}

    // A station joins or leaves the running group (StaAuthorized / StaDeauthorized on its interface:
    // the P2P group's unless another is named).
    void stationJoins(const std::string& mac, const std::string& interface = kGroupInterfacePath);
    void stationLeaves(const std::string& mac, const std::string& interface = kGroupInterfacePath);
    // The object of an interface wpa_supplicant has by that name; empty when none.
    std::string interfaceOf(const std::string& interfaceName);
    // wpa_supplicant drops an interface (as when its kernel interface goes): InterfaceRemoved.
    void dropInterface(const std::string& path);
    // A property of an interface changes as wpa_supplicant announces it (PropertiesChanged).
    void setInterfaceProperty(const std::string& path, const std::string& name, const sdbus::Variant& value);
    // The group ends by itself (the radio went off): GroupFinished.
    void groupEnds();
    std::vector<std::vector<sdbus::Variant>> calls(const std::string& path, const std::string& method);

private:
    DbusTestBus& bus_;
};

}  // namespace platform::testing
