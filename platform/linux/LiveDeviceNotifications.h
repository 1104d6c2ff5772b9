#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/device_notifications.h"
#include "platform/sim_device_notifications.h"

namespace platform {

// The PC's device interfaces: this machine's USB phone interfaces (unless HARBO_USB is "none"),
// and the simulated world's. A registration hears both; the present list holds this machine's
// interfaces followed by the simulated ones. When this machine's cannot be watched (no udev), the
// registration still hears the simulated world.
class LiveDeviceNotifications final : public IDeviceNotifications {
public:
    // real may be null: no real USB interfaces.
    LiveDeviceNotifications(std::unique_ptr<IDeviceNotifications> real, sim::SimDeviceNotifications& simulated);

    int registerInterfaceClass(const std::string& classGuid, Callback callback, std::uint32_t& error) override;
    void unregister(int id) override;
    std::vector<DeviceInterface> presentInterfaces(const std::string& classGuid, CallResult& result) override;

private:
    std::unique_ptr<IDeviceNotifications> real_;
    sim::SimDeviceNotifications& simulated_;
    std::mutex mutex_;
    // This object's registration id -> (the real one or 0, the simulated one).
    std::map<int, std::pair<int, int>> ids_;
    int nextId_ = 1;
};

}  // namespace platform
