#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dbus/BusCalls.h"
#include "GroupDhcp.h"
#include "NmNames.h"
#include "WirelessLinks.h"
#include "platform/tethering.h"

namespace platform::networkmanager {

// The settings of a NetworkManager connection profile (a{sa{sv}}).
using ConnectionSettings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

// Where the PC's hotspot can run now: the internet connection it shares and the Wi-Fi device that
// carries it.
struct HotspotPlace {
    std::string primaryConnection;  // NetworkManager's active connection to the internet
    std::string device;             // the Wi-Fi device the access point runs on; empty: one to be added
    std::string interfaceName;      // its interface
    std::uint32_t capabilities = 0; // its WirelessCapabilities
    // The interface of the Wi-Fi station that carries the internet connection, when the access
    // point is to run on an interface added to that station's radio.
    std::string stationInterface;
    RadioFacts radio;  // what the kernel says of the radio, where it could be read (radioKnown)
    bool radioKnown = false;
};

struct HotspotCore;

// The mobile hotspot over NetworkManager: an access-point connection profile of this service's own
// (802-11-wireless mode "ap" on a fixed channel, WPA2 with the passphrase, IPv4 "shared", which
// gives the clients addresses and routes them to the internet connection), found by its fixed uuid.
//
// - managerForInternetConnection: fails with kErrorNotFound when NetworkManager has no primary
//   (internet) connection, and with kErrorNotSupported when no Wi-Fi device that can run a
//   WPA-protected access point is free of that connection (bringing up the access point on the
//   device that carries the internet connection would end the very connection it is to share)
//   and the radio of the Wi-Fi station that carries it cannot run an access point beside it (its
//   interface combinations hold no station with an access point); the message says which radio
//   and why.
// - the usual laptop, whose only Wi-Fi radio carries the internet connection as a station: the
//   start adds an interface "hs-<station>" on that radio (a locally administered address derived
//   from the station's), waits for NetworkManager to make a managed device of it and runs the
//   profile there, on the station's channel (one channel at a time on most radios); the station's
//   connection stays as it is. The interface goes when the hotspot stops (asked to, or ended by
//   NetworkManager or anyone else), when its start fails and when this backend ends. The service
//   records it in its state folder while it is there (AddedLinkRecord): one a killed run left goes
//   when the next run starts. No other interface is removed, whatever its name: an interface of
//   the name that is someone else's (another service's on another state folder, a user's) stays,
//   and the hotspot does not start beside it.
// - where NetworkManager does not manage that interface (an unmanaged-devices rule, a device it
//   never readies) within half the start's wait (at most kAddedDeviceReady), the hotspot runs
//   there as the Wi-Fi Direct group of the backend's own does (OwnAccessPoint): NetworkManager is
//   told to leave the interface alone, wpa_supplicant runs the configured SSID and passphrase on it
//   as an access point on the station's channel, and the interface gets kOwnNetwork.1/24 with
//   dnsmasq as this backend's DHCP server (GroupDhcp) for it. Like the group's, that network
//   reaches the PC only: no router and no name server are handed out and nothing is routed to
//   the internet connection. The hotspot is On while wpa_supplicant's access point is up; it
//   ends (wpa_supplicant's interface removed, dnsmasq stopped, the added interface removed) when
//   stopped, when wpa_supplicant drops it or it leaves "completed", and at the service's stop
//   (while the bus still carries the stop's own calls).
// - the channel: where the kernel's permitted channels can be read, the access point starts only
//   on one the regulatory domain lets it start on: asked for on 5 GHz, the lowest such 5 GHz
//   channel, else (a PC without a country set has none) 2.4 GHz, and a log line says so; beside a
//   station, the station's channel. A station on a channel where no access point may start: on
//   2.4 GHz where the radio runs two channels at once; a radio that runs one at a time can run the
//   hotspot nowhere then, and the start is refused (kErrorNotSupported) with that reason.
// - configureAccessPoint: creates the profile (Settings.AddConnection, one call with every setting,
//   the passphrase as a secret NetworkManager keeps itself, psk-flags 0) or replaces its settings
//   (Settings.Connection.Update); a profile is never left half-made. What the device can do decides
//   the rest (settingsFor).
// - startTethering: ActivateConnection of the profile on the device; when the profile is gone
//   (deleted meanwhile) AddAndActivateConnection with the last configuration makes and starts it
//   in one call. NetworkManager answers at once and brings the access point up (or gives up) later:
//   the request completes once the activation is activated or has ended, within the caller's wait.
//   stopTethering: DeactivateConnection of its active connection.
// - operationalState: the profile's active connection (activating, deactivating: InTransition).
// - currentAccessPointConfiguration: the profile's settings, and its passphrase through GetSecrets
//   (NetworkManager never puts secrets in GetSettings).
// - clientCount: the stations wpa_supplicant lists on the device's interface (Interface.Stations);
//   without wpa_supplicant, the unexpired leases of NetworkManager's DHCP server for the shared
//   connection (<leasesFolder>/dnsmasq-<interface>.leases); neither: the count fails.
class NmTethering final : public ITethering {
public:
    static constexpr const char* kProfileUuid = "6cd33f5c-1d33-4099-bcde-8fded653e1b5";
    static constexpr const char* kProfileName = "harbo hotspot";

    // links: how the radios are read and the added interface is made (nl80211 unless given);
    // netClass: where the kernel lists its network interfaces (the station's address, leftovers);
    // dhcp: the DHCP server of a hotspot NetworkManager does not run (its network is kOwnNetwork;
    // none is served when its program is empty, and such a hotspot does not start).
    NmTethering(std::shared_ptr<BusCalls> calls, std::filesystem::path leasesFolder, RadioLinks links = {},
                std::filesystem::path netClass = "/sys/class/net", GroupDhcp::Options dhcp = {});
    ~NmTethering() override;

    CallResult managerForInternetConnection(std::shared_ptr<ITetheringManager>& out) override;

    // The channel of each band: channels an access point may start on wherever the PC is. On
    // 2.4 GHz every regulatory domain, the world domain of a PC without a country set included,
    // allows 1 to 11 (12 and 13 are NO-IR there and in the US: an access point on them never
    // starts); 6 is their middle. On 5 GHz 36, the lowest of 5150-5250 MHz, which most countries
    // allow without radar detection; the world domain allows no 5 GHz access point at all.
    static constexpr std::uint32_t kChannel2Ghz = 6;
    static constexpr std::uint32_t kChannel5Ghz = 36;
    // The network of a hotspot NetworkManager does not run: apart from the Wi-Fi Direct group's,
    // so that both can run at once.
    static constexpr const char* kOwnNetwork = "192.168.48";
    // How long NetworkManager has at most to manage an interface added for the hotspot.
    static constexpr std::chrono::milliseconds kAddedDeviceReady{20000};

    // The profile's settings for a configuration (its passphrase included) on a device with these
    // WirelessCapabilities: 5 GHz only when asked for and the device has it, else 2.4 GHz (also for
    // Auto: NetworkManager's own pick may be a channel the domain forbids), each on its channel;
    // WPA2 (RSN) with CCMP where the device has them, else WPA and TKIP.
    static ConnectionSettings settingsFor(const AccessPointConfiguration& config, std::uint32_t capabilities);
    // The same on the frequency chosen for the radio (MHz; its band and channel).
    static ConnectionSettings settingsFor(const AccessPointConfiguration& config, std::uint32_t capabilities,
                                          std::uint32_t frequency);
    // Whether the profile for this configuration asks for 5 GHz on a device with these capabilities.
    static bool wantsFiveGigahertz(const AccessPointConfiguration& config, std::uint32_t capabilities);
    // The hardware address of the interface added beside a station of this address: locally
    // administered, and never the station's own.
    static std::array<std::uint8_t, 6> addedAddress(const std::vector<std::uint8_t>& station);
    // Whether a device with these capabilities can run the hotspot: an access point with WPA.
    static bool canCarry(std::uint32_t capabilities);
    // What a profile's settings say; the passphrase is not among them.
    static AccessPointConfiguration configurationOf(const ConnectionSettings& settings);
    // Whether NetworkManager's access point can carry the configuration.
    static bool acceptable(const AccessPointConfiguration& config);

    // For tests only: run by each reading of NetworkManager on the backend's thread between what
    // it read and its store, so that a test can hold a reading there while a request runs.
    void setReadingHookForTests(std::function<void()> hook);

private:
    std::shared_ptr<HotspotCore> core_;
};

// Unexpired leases in a dnsmasq lease file's text ("expiry mac ip name client-id" a line; expiry 0:
// never), at nowSeconds since the epoch.
int unexpiredLeases(const std::string& text, long long nowSeconds);

}  // namespace platform::networkmanager
