#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "DeviceHandler/DeviceListReporter.h"
#include "DeviceHandler/IOskoObserver.h"
#include "Utils/SharedSingleton.h"

// Pushes the remembered phones (listed and enabled) to the PC suite ("/RH2RF_PUSH_GATT_CLIENT_LIST")
// whenever that list or a phone's state changed: the pre-connect commands, a pre-connect that
// succeeded, a list merge and the abnormal end of a channel ask for it. Pushes are spaced and go out
// only while the PC suite runs (see DeviceListReporter). One per process while the service runs;
// the service's stop releases it, which joins its push thread.
class ReportDevicesV2 final : public IOskoObserver {
public:
    static std::shared_ptr<ReportDevicesV2> getInstance() { return SharedSingleton<ReportDevicesV2>::get(); }
    // The reporter when it exists, else null: what a channel's thread uses, so that nothing makes a
    // reporter (and its thread) again after the service's stop released it.
    static std::shared_ptr<ReportDevicesV2> peekInstance() { return SharedSingleton<ReportDevicesV2>::peek(); }
    static void releaseInstance() { SharedSingleton<ReportDevicesV2>::release(); }

    // Returns at once; ignored while a push is under way.
    void update() override;
    bool sendDevices(const std::string& url) { return reporter_.sendDevices(url); }
    DeviceListReporter& reporter() { return reporter_; }
    // The list as it would be sent now: the device-list entry of each listed, enabled phone in the
    // order of their ids.
    static nlohmann::json buildList();

private:
    friend class SharedSingleton<ReportDevicesV2>;
    ReportDevicesV2();

    DeviceListReporter reporter_;
};
