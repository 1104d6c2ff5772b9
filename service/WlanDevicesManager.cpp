/*
 * Keeps the LAN device records behind one mutex: operations lock it, pass the work to the map and
 * return its answer. Storing and expiry also pass a clock reading, so both measure age on the same
 * time base.
 */
#include "WlanDevicesManager.h"

#include "platform/Platform.h"

// The local static is built once even when threads race here; callers must not delete the pointer.
WlanDevicesManager* WlanDevicesManager::getInstance() {
    static WlanDevicesManager instance;
    return &instance;
}

std::uint64_t WlanDevicesManager::nowMs() {
    if (!platform::isInstalled()) return 0;
    const std::int64_t now = platform::current().clock.steadyNowMs();
    // Clamped before the cast: -5 would otherwise become 18446744073709551611.
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

void WlanDevicesManager::lockDevices() { std::lock_guard lock(outer_); }

bool WlanDevicesManager::getDevice(const std::string& deviceId, osko::wlandevice& out) {
    std::lock_guard lock(outer_);
    return map_.find(deviceId, out);
}

bool WlanDevicesManager::eraseTimeOut() {
    const std::uint64_t now = nowMs();
    std::lock_guard lock(outer_);
    return map_.eraseTimeOut(now);
}

void WlanDevicesManager::clearDevices() {
    std::lock_guard lock(outer_);
    map_.clear();
}

// Unlike storeDevice, hands the map no clock reading.
bool WlanDevicesManager::addDevice(const std::string& deviceId, const osko::wlandevice& device) {
    std::lock_guard lock(outer_);
    return map_.insert(deviceId, device);
}

std::vector<osko::wlandevice> WlanDevicesManager::getAllDevices() {
    std::lock_guard lock(outer_);
    return map_.getAllDevices();
}

bool WlanDevicesManager::getDeviceByIp(const std::string& ip, osko::wlandevice& out) {
    std::lock_guard lock(outer_);
    return map_.findByIp(ip, out);
}

bool WlanDevicesManager::storeDevice(const osko::wlandevice& device) {
    // Read before the lock, so time spent waiting for it is not counted in the stamp.
    const std::uint64_t now = nowMs();
    std::lock_guard lock(outer_);
    return map_.store(device, now);
}

// The count can be outdated once the lock is released.
std::size_t WlanDevicesManager::size() {
    std::lock_guard lock(outer_);
    return map_.size();
}
