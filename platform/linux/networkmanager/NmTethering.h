#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dbus/BusCalls.h"
#include "NmNames.h"
#include "platform/tethering.h"

namespace platform::networkmanager {

// The settings of a NetworkManager connection profile (a{sa{sv}}).
using ConnectionSettings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

// Where the PC's hotspot can run now: the internet connection it shares and the Wi-Fi device that
// carries it.
struct HotspotPlace {
    std::string primaryConnection;  // NetworkManager's active connection to the internet
    std::string device;             // the Wi-Fi device the access point runs on
};

struct HotspotCore;

// The mobile hotspot over NetworkManager: an access-point connection profile of this service's own
// (802-11-wireless mode "ap", WPA2 with the passphrase, IPv4 "shared", which gives the clients
// addresses and routes them to the internet connection), found by its fixed uuid.
//
// - managerForInternetConnection: fails with kErrorNotFound when NetworkManager has no primary
//   (internet) connection, and with kErrorNotSupported when no Wi-Fi device that can run an access
//   point is free of that connection (bringing up the access point on the device that carries the
//   internet connection would end the very connection it is to share).
// - configureAccessPoint: creates the profile (Settings.AddConnection, one call with every setting,
//   the passphrase as a secret NetworkManager keeps itself, psk-flags 0) or replaces its settings
//   (Settings.Connection.Update); a profile is never left half-made.
// - startTethering: ActivateConnection of the profile on the device; when the profile is gone
//   (deleted meanwhile) AddAndActivateConnection with the last configuration makes and starts it
//   in one call. stopTethering: DeactivateConnection of its active connection.
// - operationalState: the profile's active connection (activating, deactivating: InTransition).
// - clientCount: the stations wpa_supplicant lists on the device's interface (Interface.Stations);
//   without wpa_supplicant, the unexpired leases of NetworkManager's DHCP server for the shared
//   connection (<leasesFolder>/dnsmasq-<interface>.leases); neither: the count fails.
class NmTethering final : public ITethering {
public:
    static constexpr const char* kProfileUuid = "6cd33f5c-1d33-4099-bcde-8fded653e1b5";
    static constexpr const char* kProfileName = "harbo hotspot";

    NmTethering(std::shared_ptr<BusCalls> calls, std::filesystem::path leasesFolder);
    ~NmTethering() override;

    CallResult managerForInternetConnection(std::shared_ptr<ITetheringManager>& out) override;

    // The profile's settings for a configuration (its passphrase included).
    static ConnectionSettings settingsFor(const AccessPointConfiguration& config);
    // What a profile's settings say; the passphrase is not among them.
    static AccessPointConfiguration configurationOf(const ConnectionSettings& settings);
    // Whether NetworkManager's access point can carry the configuration.
    static bool acceptable(const AccessPointConfiguration& config);

private:
    std::shared_ptr<HotspotCore> core_;
};

// Unexpired leases in a dnsmasq lease file's text ("expiry mac ip name client-id" a line; expiry 0:
// never), at nowSeconds since the epoch.
int unexpiredLeases(const std::string& text, long long nowSeconds);

}  // namespace platform::networkmanager
