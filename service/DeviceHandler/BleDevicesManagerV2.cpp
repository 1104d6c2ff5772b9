#include "DeviceHandler/BleDevicesManagerV2.h"

#include "Utils/LogMacros.h"

BleDevicesManagerV2* BleDevicesManagerV2::getInstance() {
    static BleDevicesManagerV2 instance;
    return &instance;
}

bool BleDevicesManagerV2::addDevice(const std::string& id, const BleDeviceV2& device) {
    std::lock_guard lock(mutex_);
    return devices_.emplace(id, device).second;
}

bool BleDevicesManagerV2::getDevice(const std::string& id, BleDeviceV2& out) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    out = it->second;
    return true;
}

std::vector<BleDeviceV2> BleDevicesManagerV2::getAllDevices() {
    std::lock_guard lock(mutex_);
    std::vector<BleDeviceV2> all;
    all.reserve(devices_.size());
    for (const auto& [id, device] : devices_) all.push_back(device);
    return all;
}

bool BleDevicesManagerV2::storeSighting(const BleDeviceV2& sighting) {
    if (sighting.id.empty()) {
        OSKO_LOG(2, "a same-account phone without an id is not stored");
        return false;
    }
    std::lock_guard lock(mutex_);
    const auto [it, added] = devices_.emplace(sighting.id, sighting);
    if (!added && it->second.acceptsSightings()) it->second.update(sighting);
    return added;
}

std::size_t BleDevicesManagerV2::size() {
    std::lock_guard lock(mutex_);
    return devices_.size();
}
