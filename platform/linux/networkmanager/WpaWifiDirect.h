#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GroupDhcp.h"
#include "WirelessLinks.h"
#include "NmNames.h"
#include "platform/adapters.h"
#include "platform/wifi_direct.h"

namespace platform::networkmanager {

// wpa_supplicant's Wi-Fi Direct (P2P) device: the interface object whose P2PDevice methods make
// groups ("p2p-dev-wlan0" where wpa_supplicant exports the driver's own P2P device, else the Wi-Fi
// interface: wpa_supplicant 2.10 exports only the latter).
struct P2pDeviceFacts {
    std::string path;
    std::string interfaceName;
    std::vector<std::uint8_t> address;  // its P2P device address; empty when unknown
};

// The hardware address the kernel gives an interface (<netClass>/<name>/address, "aa:bb:..:ff");
// empty when the name is not one plain interface name or the file holds no address.
std::vector<std::uint8_t> kernelAddress(const std::filesystem::path& netClass, const std::string& interfaceName);

// Asks wpa_supplicant for its P2P device; nullopt when it has none or is not on the bus. Its address
// is the interface's MACAddress where wpa_supplicant has that property, else the kernel's.
// unanswered (when given): set when wpa_supplicant owns its name but did not answer in time.
std::optional<P2pDeviceFacts> findP2pDevice(BusCalls& calls, const std::filesystem::path& netClass,
                                            bool* unanswered = nullptr);

// The IPv4 addresses the kernel's neighbour table (the text of /proc/net/arp) holds for a
// hardware address on an interface, complete entries only, in the table's order.
std::vector<std::string> neighbourAddresses(const std::string& table, const std::string& interfaceName,
                                            const std::string& hardwareAddress);

struct WfdCore;

// How the backend makes, removes and reads a radio's interfaces (nl80211 unless a test says otherwise).
using GroupLinks = RadioLinks;

// Wi-Fi Direct as group owner over wpa_supplicant's D-Bus interface. NetworkManager's Wi-Fi P2P
// device only connects to a peer it is given (a "wifi-p2p" profile names the peer); it cannot run
// an autonomous group that any phone with the legacy name and passphrase may join, which is what
// the publisher advertises, so this backend asks wpa_supplicant directly, on one of two roads:
//
// - wpa_supplicant's own P2P group (P2PDevice.GroupAdd {"persistent": false} on the P2P device),
//   where NetworkManager does not manage the P2P device's interface. GroupStarted (role GO) gives
//   the group, whose SSID and Passphrase are the legacy settings, and the report Started;
//   GroupFormationFailure reports Aborted. stop: P2PDevice.Disconnect on the group's interface,
//   and GroupFinished reports Stopped.
// - a group on an interface of the backend's own, where NetworkManager manages it (or cannot say).
//   NetworkManager's supplicant interface takes every GroupStarted on the interface it manages as
//   a group of its own P2P device, and unless that device is connecting to a peer it drops the
//   group's interface at once, which removes it from wpa_supplicant: a GroupAdd group ends within
//   milliseconds. So the backend adds a station interface on the same radio with a random local
//   address, tells NetworkManager (which makes a device of every new Wi-Fi interface) to leave it
//   unmanaged and waits until NetworkManager has given it back, makes it a wpa_supplicant interface
//   of its own (CreateInterface) and runs the group there as wpa_supplicant's access point (WPA2
//   with CCMP, the P2P group's "DIRECT-" name form and a random passphrase, on the channel the
//   radio's station is on where the regulatory domain lets an access point start there, else
//   2.4 GHz channel 6, which the log then says; a radio that runs one channel at a time can start
//   it nowhere beside such a station, and start() refuses the group with that reason): Started once
//   wpa_supplicant reports it "completed". The group ends when stopped (Stopped), when
//   wpa_supplicant drops the interface or it leaves "completed" (Aborted); the interface is
//   removed from wpa_supplicant and from the radio with the group. The service records the
//   interface in its state folder while it is there, so that one a killed run left goes at the
//   next start; an interface of that name of anyone else's stays, and the group fails to start.
//   Phones joining with the legacy settings see the same network as on the first road; a phone
//   that looks for Wi-Fi Direct peers does not find this one.
// - either way, a group that ends otherwise (the radio switched off, wpa_supplicant gone) reports
//   Aborted.
// - connection requests: a station that wpa_supplicant authorizes on the group's interface
//   (StaAuthorized: phones joining with the legacy settings and Wi-Fi Direct clients alike); its
//   hardware address is the request's device id and name.
// - the group's addresses: when the group starts, its interface gets 192.168.49.1/24 and dnsmasq
//   serves DHCP on it as this backend's child (GroupDhcp); it is stopped when the group ends, when
//   wpa_supplicant goes and when this backend ends.
// - openDevice: the joined station, once its address is known: the group's lease for its hardware
//   address, else the kernel's neighbour table on the group's interface (waited for briefly;
//   success without a device before that, so the caller tries again); its endpoint pair's remote
//   host is that address. A station that leaves
//   (StaDeauthorized, the group's end) is reported Disconnected. close: P2PDevice.RemoveClient.
//
// Handlers run on this backend's own thread, one at a time.
class WpaWifiDirect final : public IWifiDirect {
public:
    // netClass: where the kernel lists its network interfaces (/sys/class/net). dhcp: the group's
    // DHCP server (none when its program is empty).
    // links: how a group's own interface is made (nl80211 unless given).
    WpaWifiDirect(std::shared_ptr<BusCalls> calls, std::filesystem::path neighbourTable,
                  std::filesystem::path netClass, GroupDhcp::Options dhcp = {}, GroupLinks links = {},
                  bool settleNow = true);
    ~WpaWifiDirect() override;
    // settleNow false: the first read of the P2P device goes out on the backend's thread; this waits
    // until deadline at most for it.
    void settle(std::chrono::steady_clock::time_point deadline);

    CallResult createAdvertisementPublisher(std::shared_ptr<IWfdAdvertisementPublisher>& out) override;
    CallResult createConnectionListener(std::shared_ptr<IWfdConnectionListener>& out) override;
    CallResult openDevice(const std::string& deviceId, const WfdConnectionParameters& parameters,
                          std::shared_ptr<IWfdDevice>& out) override;

    // The P2P device as last read (at start, and again whenever wpa_supplicant's interfaces change).
    std::optional<P2pDeviceFacts> p2pDevice() const;

    // For tests only: run by each reading of the P2P device between what it read and its store,
    // so that a test can hold a reading there while a request runs.
    void setReadingHookForTests(std::function<void()> hook);

private:
    std::shared_ptr<WfdCore> core_;
    std::vector<dbus::SystemBus::Registration> matches_;  // last: removed first
};

// The PC's adapter list with wpa_supplicant's P2P device as the system's Wi-Fi Direct virtual
// adapter ("Microsoft Wi-Fi Direct Virtual Adapter", its P2P device address), after the adapters of
// the list it extends.
class WifiDirectAdapters final : public IAdapters {
public:
    WifiDirectAdapters(IAdapters& inner, const WpaWifiDirect& wifiDirect) : inner_(inner), wifiDirect_(wifiDirect) {}
    std::uint32_t listAdapters(std::vector<AdapterInfo>& out) override;

private:
    IAdapters& inner_;
    const WpaWifiDirect& wifiDirect_;
};

}  // namespace platform::networkmanager
