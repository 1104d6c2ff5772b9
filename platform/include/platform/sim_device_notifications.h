#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_notifications.h"

namespace platform::sim {

// The simulated PC's device interfaces. A test plugs and unplugs interfaces of a class; the
// registered callbacks of that class run on the test's thread, which stands in for the thread
// the system tells its watchers on. Phones with their USB interfaces are plugged through SimUsbBus.
class SimDeviceNotifications final : public IDeviceNotifications {
public:
    int registerInterfaceClass(const std::string& classGuid, Callback callback, std::uint32_t& error) override;
    void unregister(int id) override;
    std::vector<DeviceInterface> presentInterfaces(const std::string& classGuid, CallResult& result) override;

    // ---- scripting ----
    // An interface of classGuid arrives: it is present from now on and every registration of that
    // class is told. An id already present is told again.
    void plug(const std::string& classGuid, const DeviceInterface& device);
    // The interface leaves (told with the name it arrived with); nothing happens for one not present.
    void unplug(const std::string& classGuid, const std::string& id);
    // Several interfaces that come and go together (one composite device): all are present (or
    // gone) before the first registration is told.
    void plugAll(const std::vector<std::pair<std::string, DeviceInterface>>& devices);
    void unplugAll(const std::vector<std::pair<std::string, std::string>>& devices);
    // Tells the registrations of a class an event without changing what is present.
    void deliver(const std::string& classGuid, std::uint32_t eventType, const DeviceInterface& device);
    // Registrations still open.
    std::size_t registrations() const;
    // Fails the next presentInterfaces calls with this code (0: no more failures).
    void failPresentInterfaces(std::uint32_t code);

private:
    DeviceNotificationRegistry registry_;
    mutable std::mutex mutex_;  // guards what is present
    // Present interfaces by class (lower case), in arrival order.
    std::map<std::string, std::vector<DeviceInterface>> present_;
    std::uint32_t presentFailure_ = 0;
};

}  // namespace platform::sim
