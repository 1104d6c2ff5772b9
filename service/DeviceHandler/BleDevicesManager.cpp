#include "DeviceHandler/BleDevicesManager.h"

#include "Utils/LogMacros.h"

BleDevicesManager* BleDevicesManager::getInstance() {
    static BleDevicesManager instance;
    return &instance;
}

bool BleDevicesManager::updateDevice(const std::string& id, const osko::bledevice& device) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    it->second = device;
    return true;
}

bool BleDevicesManager::getDevice(const std::string& id, osko::bledevice& out) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    out = it->second;
    return true;
}

bool BleDevicesManager::removeDevice(const std::string& id) {
    std::lock_guard lock(mutex_);
    return devices_.erase(id) > 0;
}

void BleDevicesManager::makeRoomLocked() {
    while (devices_.size() >= kMaxDevices) {
        auto oldest = devices_.begin();
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (it->second.last_update_time < oldest->second.last_update_time) oldest = it;
        }
        devices_.erase(oldest);
    }
}

bool BleDevicesManager::addDevice(const std::string& id, const osko::bledevice& device) {
    std::lock_guard lock(mutex_);
    if (devices_.count(id)) return false;
    makeRoomLocked();
    return devices_.emplace(id, device).second;
}

void BleDevicesManager::clearAllDevices() {
    OSKO_LOG(2, "BleDevicesManager clearAllDevices");
    std::lock_guard lock(mutex_);
    devices_.clear();
}

std::vector<osko::bledevice> BleDevicesManager::getAllDevices() {
    std::lock_guard lock(mutex_);
    std::vector<osko::bledevice> all;
    all.reserve(devices_.size());
    for (const auto& [id, device] : devices_) all.push_back(device);
    return all;
}

std::vector<osko::bledevice> BleDevicesManager::getDevicesByClient(const std::string& client) {
    std::lock_guard lock(mutex_);
    std::vector<osko::bledevice> matching;
    for (const auto& [id, device] : devices_) {
        if (device.isClientInstalled(client)) matching.push_back(device);
    }
    return matching;
}

const IDataParser* BleDevicesManager::getParser(const std::string& name) {
    if (name == kParserV1) return &parserV1_;
    if (name == kParserV2) return &parserV2_;
    return nullptr;
}

IDeviceManager::StoreResult BleDevicesManager::storeDevice(const osko::bledevice& device, osko::bledevice* previous) {
    if (device.id.empty()) {
        OSKO_LOG(2, "a BLE device without an id is not stored");
        return StoreResult::Refused;
    }
    std::lock_guard lock(mutex_);
    if (!devices_.count(device.id)) makeRoomLocked();
    const auto [it, added] = devices_.emplace(device.id, device);
    if (added) return StoreResult::Added;
    if (previous != nullptr) *previous = it->second;
    it->second.update(device);
    return StoreResult::Updated;
}

bool BleDevicesManager::eraseExpired(const std::string& client, std::int32_t seconds,
                                     std::vector<osko::bledevice>& erased) {
    const std::uint64_t now = osko::bledevice::nowMs();
    std::lock_guard lock(mutex_);
    bool any = false;
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (it->second.isClientInstalled(client) && it->second.isExpiredAt(seconds, now)) {
            erased.push_back(it->second);
            it = devices_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

std::size_t BleDevicesManager::size() {
    std::lock_guard lock(mutex_);
    return devices_.size();
}
