#include "LivePortableDevices.h"

namespace platform {

LivePortableDevices::LivePortableDevices(std::unique_ptr<IPortableDevices> real, sim::SimPortableDevices& simulated)
    : real_(std::move(real)), simulated_(simulated) {}

std::vector<std::string> LivePortableDevices::listDevices(CallResult& result) {
    std::vector<std::string> ids;
    result = CallResult::success();
    if (real_) ids = real_->listDevices(result);
    CallResult simulated;
    for (auto& id : simulated_.listDevices(simulated)) ids.push_back(std::move(id));
    return ids;
}

std::unique_ptr<IPortableDevice> LivePortableDevices::open(const std::string& deviceId,
                                                           const PortableDeviceClient& client, CallResult& result) {
    if (simulated_.hasPhone(deviceId) || !real_) return simulated_.open(deviceId, client, result);
    return real_->open(deviceId, client, result);
}

}  // namespace platform
