#include "platform/device_notifications.h"

#include <strings.h>

namespace platform {

int DeviceNotificationRegistry::add(const std::string& classGuid, IDeviceNotifications::Callback callback,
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

void DeviceNotificationRegistry::remove(int id) {
    std::lock_guard delivery(delivery_);
    std::lock_guard lock(mutex_);
    registrations_.erase(id);
}

void DeviceNotificationRegistry::deliver(const std::string& classGuid, std::uint32_t eventType,
                                         const DeviceInterface& device) {
    std::lock_guard delivery(delivery_);
    std::vector<int> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, r] : registrations_) {
            if (::strcasecmp(r.classGuid.c_str(), classGuid.c_str()) == 0) ids.push_back(id);
        }
    }
    for (const int id : ids) {
        // A callback may end its own or another registration: those are not told any more.
        IDeviceNotifications::Callback callback;
        {
            std::lock_guard lock(mutex_);
            const auto it = registrations_.find(id);
            if (it == registrations_.end()) continue;
            callback = it->second.callback;
        }
        callback(eventType, device);
    }
}

std::size_t DeviceNotificationRegistry::size() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

}  // namespace platform
