#include "platform/sim_device_notifications.h"

#include <strings.h>

#include <vector>

namespace platform::sim {

int SimDeviceNotifications::registerInterfaceClass(const std::string& classGuid, Callback callback,
                                                   std::uint32_t& error) {
    if (classGuid.empty() || !callback) {
        error = 87;  // an invalid parameter
        return 0;
    }
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    registrations_.emplace(id, Registration{classGuid, std::move(callback)});
    error = 0;
    return id;
}

void SimDeviceNotifications::unregister(int id) {
    std::lock_guard delivery(delivery_);
    std::lock_guard lock(mutex_);
    registrations_.erase(id);
}

void SimDeviceNotifications::deliver(const std::string& classGuid, std::uint32_t eventType) {
    std::lock_guard delivery(delivery_);
    std::vector<Callback> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, r] : registrations_) {
            // Interface class GUIDs compare without regard to letter case.
            if (::strcasecmp(r.classGuid.c_str(), classGuid.c_str()) == 0) callbacks.push_back(r.callback);
        }
    }
    for (const auto& callback : callbacks) callback(eventType);
}

std::size_t SimDeviceNotifications::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

}  // namespace platform::sim
