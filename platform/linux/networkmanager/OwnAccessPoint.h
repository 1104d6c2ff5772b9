#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "NmNames.h"
#include "WirelessLinks.h"

namespace platform::networkmanager {

// An access point of the service's own on a Wi-Fi interface it added to a radio, run by
// wpa_supplicant rather than NetworkManager: NetworkManager is told to leave the interface alone,
// wpa_supplicant makes an interface of it (CreateInterface) and runs one access-point network there
// (WPA2 with CCMP on a fixed frequency). The Wi-Fi Direct group of the backend's own runs so, and
// the hotspot beside a station where NetworkManager does not manage the interface added for it.
// Every wait gives up at its bound and as soon as `ending` is set (the service stops).
class OwnAccessPoint {
public:
    OwnAccessPoint(std::shared_ptr<BusCalls> calls, RadioLinks links, const std::atomic<bool>& ending);

    // The bound of a request to wpa_supplicant or NetworkManager made here.
    static constexpr std::chrono::milliseconds kRequestTimeout{5000};
    // How long NetworkManager has to show its device for a new interface, and to give it back
    // once told to leave it alone; how long wpa_supplicant has to bring the access point up.
    static constexpr std::chrono::milliseconds kDeviceAppears{3000};
    static constexpr std::chrono::milliseconds kDeviceReleased{5000};
    static constexpr std::chrono::milliseconds kAccessPointUp{10000};

    // Waits at most bound for done, looking every 50 ms; false at the bound or when ending.
    bool waitFor(std::chrono::milliseconds bound, const std::function<bool()>& done) const;
    // NetworkManager leaves the interface alone (unmanaged, and not one of wpa_supplicant's through
    // it); one it has made no device of within `appears` is left alone as it is. False with why.
    bool releaseFromNetworkManager(const std::string& name, std::chrono::milliseconds appears, std::string& why) const;
    // Makes the interface wpa_supplicant's (path: its object, also when the access point does not
    // start, so that it is removed) and brings the access point up within `upBound`; false with
    // why when it is not up.
    bool start(const std::string& name, const std::string& ssid, const std::string& passphrase,
               std::uint32_t frequency, std::chrono::milliseconds upBound, std::string& path, std::string& why) const;
    // Removes wpa_supplicant's interface (when path is given) and the interface from its radio (when
    // name is given).
    void drop(const std::string& path, const std::string& name) const;

private:
    std::shared_ptr<BusCalls> calls_;
    RadioLinks links_;
    const std::atomic<bool>& ending_;
};

}  // namespace platform::networkmanager
