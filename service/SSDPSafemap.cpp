#include "SSDPSafemap.h"

#include "Utils/LogMacros.h"

namespace osko {

bool SSDPSafemap::eraseTimeOut(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    bool erased = false;
    for (auto it = devices_.begin(); it != devices_.end();) {
        const wlandevice& d = it->second;
        if (now >= d.lastSeen && now - d.lastSeen >= kExpiryMs) {
            OSKO_LOG(2, "erase ssdpdevice: %s, %s", d.deviceName.c_str(), d.deviceId.c_str());
            it = devices_.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    return erased;
}

std::vector<wlandevice> SSDPSafemap::getAllDevices() const {
    std::lock_guard lock(mutex_);
    std::vector<wlandevice> all;
    all.reserve(devices_.size());
    for (const auto& [id, device] : devices_) all.push_back(device);
    return all;
}

bool SSDPSafemap::find(const std::string& deviceId, wlandevice& out) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(deviceId);
    if (it == devices_.end()) return false;
    out = it->second;
    return true;
}

bool SSDPSafemap::findByIp(const std::string& ip, wlandevice& out) const {
    if (ip.empty()) return false;
    std::lock_guard lock(mutex_);
    for (const auto& [id, device] : devices_) {
        for (const auto& address : device.ips) {
            if (address == ip) {
                out = device;
                return true;
            }
        }
    }
    return false;
}

bool SSDPSafemap::insert(const std::string& deviceId, const wlandevice& device) {
    std::lock_guard lock(mutex_);
    return devices_.emplace(deviceId, device).second;
}

bool SSDPSafemap::store(const wlandevice& device, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    auto [it, added] = devices_.insert_or_assign(device.deviceId, device);
    it->second.lastSeen = now;
    return added;
}

void SSDPSafemap::clear() {
    std::lock_guard lock(mutex_);
    devices_.clear();
}

std::size_t SSDPSafemap::size() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

}  // namespace osko
