#include "WifiServices.h"

#include "dbus/BusCalls.h"
#include "NmNames.h"
#include "NmTethering.h"
#include "NmWlan.h"
#include "WpaWifiDirect.h"
#include "dbus/SystemBus.h"

namespace platform::networkmanager {
namespace {

// The DHCP server of an access point of the service's own (the Wi-Fi Direct group's, a hotspot
// NetworkManager does not run); each backend gives it its network.
GroupDhcp::Options groupDhcpOf(const WifiServices::Options& options) {
    GroupDhcp::Options dhcp;
    dhcp.program = options.dnsmasq;
    dhcp.stateFolder = options.stateFolder;
    return dhcp;
}

// How the backends make their interfaces: the kernel's, told in the log, recorded by the service only.
RadioLinks radioLinksOf(const WifiServices::Options& options) {
    RadioLinks links;
    links.log = options.log;
    if (options.holdsStateFolder) links.stateFolder = options.stateFolder;
    return links;
}

}  // namespace

WifiServices::WifiServices(dbus::SystemBus* bus, IAdapters& adapters, Options options)
    : calls_(std::make_shared<BusCalls>(bus, options.readBound)),
      wlan_(std::make_unique<NmWlan>(calls_)),
      tethering_(std::make_unique<NmTethering>(calls_, std::move(options.leasesFolder), radioLinksOf(options),
                                               options.netClass, groupDhcpOf(options))),
      wifiDirect_(std::make_unique<WpaWifiDirect>(calls_, std::move(options.neighbourTable),
                                                  std::move(options.netClass), groupDhcpOf(options),
                                                  radioLinksOf(options), options.settleNow)),
      adapters_(std::make_unique<WifiDirectAdapters>(adapters, *wifiDirect_)) {}

WifiServices::~WifiServices() {
    // The threads and matches go first, so nothing calls out any more; a manager or a Wi-Fi
    // Direct object a caller still holds then answers as without a bus.
    adapters_.reset();
    wifiDirect_.reset();
    wlan_.reset();
    tethering_.reset();
    calls_->detach();
}

IWlan& WifiServices::wlan() { return *wlan_; }
ITethering& WifiServices::tethering() { return *tethering_; }
IWifiDirect& WifiServices::wifiDirect() { return *wifiDirect_; }
IAdapters& WifiServices::adapters() { return *adapters_; }

void WifiServices::settle(std::chrono::steady_clock::time_point deadline) { wifiDirect_->settle(deadline); }

WifiServices::Presence WifiServices::presence() {
    Presence p;
    if (!calls_->hasBus()) {
        p.missing = "no system bus, so neither NetworkManager nor wpa_supplicant: the PC has no Wi-Fi adapter, no "
                    "mobile hotspot and no Wi-Fi Direct";
        return p;
    }
    const bool networkManager = calls_->hasOwner(nm::kService, calls_->readBound());
    const bool supplicant = calls_->hasOwner(wpa::kService, calls_->readBound());
    if (networkManager) p.backends = std::string("NetworkManager (") + nm::kService + ")";
    if (supplicant) p.backends += std::string(networkManager ? " and " : "") + "wpa_supplicant (" + wpa::kService + ")";
    if (!networkManager && !supplicant) {
        p.missing = std::string("NetworkManager (") + nm::kService + ") and wpa_supplicant (" + wpa::kService +
                    ") are not on the system bus: the PC has no Wi-Fi adapter, no mobile hotspot and no Wi-Fi Direct "
                    "until they start";
    } else if (!networkManager) {
        p.missing = std::string("NetworkManager (") + nm::kService +
                    ") is not on the system bus: the PC has no Wi-Fi adapter and no mobile hotspot until it starts";
    } else if (!supplicant) {
        p.missing = std::string("wpa_supplicant (") + wpa::kService +
                    ") is not on the system bus: the PC has no Wi-Fi Direct adapter and opens no Wi-Fi Direct group "
                    "until it starts";
    }
    return p;
}

}  // namespace platform::networkmanager
