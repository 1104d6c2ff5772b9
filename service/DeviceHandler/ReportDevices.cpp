/*
 * Supplies the list of BLE phones that announce "tarnbox": update only asks the reporter for a
 * push, and the reporter is given buildList to make the content from the registry's copies.
 */
#include "DeviceHandler/ReportDevices.h"

#include "DeviceHandler/BleDevicesManager.h"

ReportDevices::ReportDevices() : reporter_("/queryAll", "ble", &ReportDevices::buildList) {}

void ReportDevices::update() { reporter_.requestPush(); }

bool ReportDevices::checkDeviceInvalid(const nlohmann::json& entry) {
    return DeviceListReporter::entrySerialises(entry, "ReportDevices::checkDeviceInvalid");
}

nlohmann::json ReportDevices::buildList() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device : BleDevicesManager::getInstance()->getDevicesByClient("tarnbox")) {
        nlohmann::json entry = device.toJson();
        // An entry that fails the check is left out on its own, and the others still go.
        if (checkDeviceInvalid(entry)) list.push_back(std::move(entry));
    }
    return list;
}
