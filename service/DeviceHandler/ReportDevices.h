#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "DeviceHandler/DeviceListReporter.h"
#include "DeviceHandler/IOskoObserver.h"

// Pushes the BLE phones that announce the PC suite to the PC suite ("/queryAll") on every change.
class ReportDevices final : public IOskoObserver {
public:
    ReportDevices();
    void update() override;
    bool sendDevices(const std::string& url) { return reporter_.sendDevices(url); }
    // True when the entry can go into the list (its text is valid UTF-8); logged otherwise.
    static bool checkDeviceInvalid(const nlohmann::json& entry);
    DeviceListReporter& reporter() { return reporter_; }
    // The list as it would be sent now.
    static nlohmann::json buildList();

private:
    DeviceListReporter reporter_;
};
