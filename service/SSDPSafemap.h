#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wlandevice.h"

namespace osko {

// The LAN devices by device id (ordered by byte comparison) under the map's own lock. Records are
// kept by value: readers get copies, so removing or clearing never leaves anyone a dangling record.
class SSDPSafemap {
public:
    // A device is forgotten this long after its last advert was stored.
    static constexpr std::uint64_t kExpiryMs = 31000;

    SSDPSafemap() = default;
    virtual ~SSDPSafemap() = default;
    SSDPSafemap(const SSDPSafemap&) = delete;
    SSDPSafemap& operator=(const SSDPSafemap&) = delete;

    // Removes (and logs) every record stored kExpiryMs or more before now; true when one went.
    // A record stamped after now (clocks never go back, but be safe) counts as just seen.
    bool eraseTimeOut(std::uint64_t now);
    std::vector<wlandevice> getAllDevices() const;

    bool find(const std::string& deviceId, wlandevice& out) const;
    // The first record, in key order, whose address list holds ip.
    bool findByIp(const std::string& ip, wlandevice& out) const;
    // Stores a copy when the key is absent; true when stored.
    bool insert(const std::string& deviceId, const wlandevice& device);
    // Overwrites the record stored under device.deviceId, or adds it; either way its lastSeen
    // becomes now. True when the record is new.
    bool store(const wlandevice& device, std::uint64_t now);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, wlandevice> devices_;
};

}  // namespace osko
