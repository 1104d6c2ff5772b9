#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/device_notifications.h"

namespace platform::sim {

// The simulated PC's USB device interfaces. A test plugs and unplugs interfaces of a class; the
// registered callbacks of that class run on the test's thread, which stands in for the service
// control dispatcher's thread.
class SimDeviceNotifications final : public IDeviceNotifications {
public:
    int registerInterfaceClass(const std::string& classGuid, Callback callback, std::uint32_t& error) override;
    void unregister(int id) override;

    // ---- scripting ----
    // An interface of classGuid arrives / is removed; every registration of that class is told.
    void plug(const std::string& classGuid) { deliver(classGuid, kDeviceArrival); }
    void unplug(const std::string& classGuid) { deliver(classGuid, kDeviceRemoveComplete); }
    void deliver(const std::string& classGuid, std::uint32_t eventType);
    // Registrations still open.
    std::size_t registrations() const;

private:
    struct Registration {
        std::string classGuid;
        Callback callback;
    };
    mutable std::mutex mutex_;       // guards the map
    std::recursive_mutex delivery_;  // held while callbacks run, so unregister waits for them
    std::map<int, Registration> registrations_;
    int nextId_ = 1;
};

}  // namespace platform::sim
