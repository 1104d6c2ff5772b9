#pragma once

#include <algorithm>
#include <string_view>

namespace platform {

// What a Wi-Fi access point (the PC's mobile hotspot) can carry: a network name of 1 to 32 bytes,
// and a WPA2 passphrase of 8 to 63 printable ASCII characters or a raw key of 64 hexadecimal digits.

inline bool isAccessPointName(std::string_view ssid) { return !ssid.empty() && ssid.size() <= 32; }

inline bool isAccessPointPassphrase(std::string_view p) {
    if (p.size() == 64) {
        return std::all_of(p.begin(), p.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    }
    return p.size() >= 8 && p.size() <= 63 && std::all_of(p.begin(), p.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace platform
