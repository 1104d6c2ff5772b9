#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osko {

// A phone or tablet found on the LAN through its discovery adverts. A plain value: the store hands
// out copies only.
struct wlandevice {
    std::string deviceName;        // display name; shortened with "****" unless isDeviceNameFull
    std::string deviceId;          // the key: 8 lower-case hex digits from the advertised id
    std::string account;           // the device's account; middle replaced by "****" unless isAccountFull
    std::string openId;            // the open id of the device's account
    std::vector<std::string> ips;  // dotted IPv4 address of the sender of its last accepted advert
    bool isOpenIdSame = false;     // its open id equals the PC client's
    bool isDeviceNameFull = true;
    bool isAccountFull = true;
    std::uint64_t lastSeen = 0;    // monotonic platform milliseconds when its last advert was stored
    std::string guide;             // the advertised "pcCustomizedData", passed on to the PC clients
    std::string deviceType = "phone";  // "phone" or "pad"

    bool operator==(const wlandevice&) const = default;
};

}  // namespace osko
