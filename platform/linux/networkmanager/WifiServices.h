#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/adapters.h"
#include "platform/tethering.h"
#include "platform/wifi_direct.h"
#include "platform/wlan.h"

#include "dbus/BusCalls.h"

namespace platform::networkmanager {

class NmWlan;
class NmTethering;
class WpaWifiDirect;
class WifiDirectAdapters;

// The Wi-Fi areas of a run on this machine's system services: the WLAN service and the mobile
// hotspot over NetworkManager, Wi-Fi Direct over wpa_supplicant, and the PC's adapter list with
// wpa_supplicant's P2P device as its Wi-Fi Direct adapter. Every answer is a call to the services'
// well-known names at the moment it is asked, so a service that starts after this run, or restarts,
// is followed; while one is away its areas answer as a PC without it (no interface, no hotspot
// manager, no Wi-Fi Direct adapter).
class WifiServices {
public:
    struct Options {
        // Where NetworkManager's DHCP server for shared connections keeps its leases.
        std::filesystem::path leasesFolder = "/var/lib/NetworkManager";
        // The kernel's IPv4 neighbour table.
        std::filesystem::path neighbourTable = "/proc/net/arp";
        // Where the kernel lists its network interfaces (their hardware addresses).
        std::filesystem::path netClass = "/sys/class/net";
        // The DHCP server of a Wi-Fi Direct group and of a hotspot NetworkManager does not run
        // (Debian's dnsmasq-base), and the service's state folder, where its leases are kept; none
        // is run while either is empty.
        std::filesystem::path dnsmasq = "/usr/sbin/dnsmasq";
        std::filesystem::path stateFolder;
        // Whether this process is the service that holds the state folder: the backends then record
        // there the interfaces they add to the radios and remove at their start the ones a killed
        // run left. Another program building the platform (harboServiceWin7) records none and
        // removes none but its own, while it runs.
        bool holdsStateFolder = false;
        // Whether the construction reads wpa_supplicant's P2P device itself; without it the read
        // goes out on the backend's thread and settle() waits for it.
        bool settleNow = true;
        // Where the backends tell what a radio made them choose (a hotspot's channel, an interface
        // left by an earlier run): the service's debug output.
        std::function<void(const std::string&)> log;
        // The bound of one reading call to NetworkManager or wpa_supplicant (a state, a property).
        std::chrono::milliseconds readBound = dbus::BusCalls::kDefaultReadBound;
    };

    // bus may be null (no system bus): every area then answers as a PC without Wi-Fi. adapters is
    // the list the Wi-Fi Direct adapter is added to; it must outlive this object.
    WifiServices(dbus::SystemBus* bus, IAdapters& adapters, Options options);
    WifiServices(dbus::SystemBus* bus, IAdapters& adapters) : WifiServices(bus, adapters, Options{}) {}
    // Ends the backends' threads and signal matches, then waits for calls under way (each bounded).
    ~WifiServices();
    WifiServices(const WifiServices&) = delete;
    WifiServices& operator=(const WifiServices&) = delete;

    IWlan& wlan();
    ITethering& tethering();
    IWifiDirect& wifiDirect();
    IAdapters& adapters();

    // Which of the two services are on the bus now, for the start-up report: the ones that are
    // (empty when neither), and what this run lacks without the others (empty when both are there).
    struct Presence {
        std::string backends;
        std::string missing;
    };
    Presence presence();
    // Waits until deadline at most for the first read of wpa_supplicant's P2P device.
    void settle(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<dbus::BusCalls> calls_;
    std::unique_ptr<NmWlan> wlan_;
    std::unique_ptr<NmTethering> tethering_;
    std::unique_ptr<WpaWifiDirect> wifiDirect_;
    std::unique_ptr<WifiDirectAdapters> adapters_;
};

}  // namespace platform::networkmanager
