#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "DeviceHandler/DeviceListReporter.h"
#include "DeviceHandler/IOskoObserver.h"
#include "wlandevice.h"

// Pushes the LAN phones to the PC suite ("/SSDPQueryAll") on every change.
class WlanReportDevices final : public IOskoObserver {
public:
    WlanReportDevices();
    void update() override;
    bool sendDevices(const std::string& url) { return reporter_.sendDevices(url); }
    static bool checkDeviceInvalid(const nlohmann::json& entry);
    static nlohmann::json deviceToJson(const osko::wlandevice& device);
    DeviceListReporter& reporter() { return reporter_; }
    // The list as it would be sent now.
    static nlohmann::json buildDeviceList();

private:
    DeviceListReporter reporter_;
};
