#include "LiveDeviceNotifications.h"

namespace platform {

LiveDeviceNotifications::LiveDeviceNotifications(std::unique_ptr<IDeviceNotifications> real,
                                                 sim::SimDeviceNotifications& simulated)
    : real_(std::move(real)), simulated_(simulated) {}

int LiveDeviceNotifications::registerInterfaceClass(const std::string& classGuid, Callback callback,
                                                    std::uint32_t& error) {
    const int simulated = simulated_.registerInterfaceClass(classGuid, callback, error);
    if (simulated == 0) return 0;
    int real = 0;
    if (real_) {
        std::uint32_t realError = 0;
        real = real_->registerInterfaceClass(classGuid, std::move(callback), realError);
    }
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    ids_.emplace(id, std::make_pair(real, simulated));
    error = 0;
    return id;
}

void LiveDeviceNotifications::unregister(int id) {
    std::pair<int, int> ids{0, 0};
    {
        std::lock_guard lock(mutex_);
        const auto it = ids_.find(id);
        if (it == ids_.end()) return;
        ids = it->second;
        ids_.erase(it);
    }
    if (ids.first != 0 && real_) real_->unregister(ids.first);
    simulated_.unregister(ids.second);
}

std::vector<DeviceInterface> LiveDeviceNotifications::presentInterfaces(const std::string& classGuid,
                                                                        CallResult& result) {
    std::vector<DeviceInterface> found;
    result = CallResult::success();
    if (real_) found = real_->presentInterfaces(classGuid, result);
    CallResult simulated;
    for (auto& d : simulated_.presentInterfaces(classGuid, simulated)) found.push_back(std::move(d));
    if (result.ok() && !simulated.ok()) result = simulated;
    return found;
}

}  // namespace platform
