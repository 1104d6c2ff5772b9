#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/wlan.h"

namespace platform {

// The notification registrations of a WLAN service, with the service's promise: callbacks run one
// notification at a time, and once a registration is removed its callback is not running (unless
// the remover is that callback) and is not called again.
class WlanRegistrations {
public:
    // 0 for an empty callback.
    IWlan::RegistrationId add(std::uint32_t sourceMask, IWlan::NotificationCallback callback);
    // False when the id is not registered. Waits for a delivery that runs now, unless the caller is it.
    bool remove(IWlan::RegistrationId id);
    // Calls every registration whose sources include n.source, on the calling thread.
    void deliver(const WlanNotification& n);
    // How many registrations there are now.
    std::size_t count();

private:
    struct Registration {
        std::uint32_t sourceMask;
        IWlan::NotificationCallback callback;
    };

    std::mutex mutex_;  // registrations_, nextId_
    std::map<IWlan::RegistrationId, std::shared_ptr<Registration>> registrations_;
    IWlan::RegistrationId nextId_ = 1;
    // Held while callbacks run, so that removing can wait for a running one.
    std::mutex deliveryMutex_;
};

}  // namespace platform
