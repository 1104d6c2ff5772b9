#include "DeviceHandler/WlanReportDevices.h"

#include "DeviceHandler/LanDeviceJson.h"
#include "WlanDevicesManager.h"

WlanReportDevices::WlanReportDevices() : reporter_("/SSDPQueryAll", "wlan", &WlanReportDevices::buildDeviceList) {}

void WlanReportDevices::update() { reporter_.requestPush(); }

bool WlanReportDevices::checkDeviceInvalid(const nlohmann::json& entry) {
    return DeviceListReporter::entrySerialises(entry, "WlanReportDevices::checkDeviceInvalid");
}

nlohmann::json WlanReportDevices::deviceToJson(const osko::wlandevice& device) {
    return osko::deviceRecordToJson(device);
}

nlohmann::json WlanReportDevices::buildDeviceList() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device : WlanDevicesManager::getInstance()->getAllDevices()) {
        nlohmann::json entry = deviceToJson(device);
        if (checkDeviceInvalid(entry)) list.push_back(std::move(entry));
    }
    return list;
}
