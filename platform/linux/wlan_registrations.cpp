#include "platform/wlan_registrations.h"

#include <utility>
#include <vector>

namespace platform {
namespace {
// The registrations whose callbacks the calling thread is running now.
thread_local const WlanRegistrations* t_delivering = nullptr;
}  // namespace

IWlan::RegistrationId WlanRegistrations::add(std::uint32_t sourceMask, IWlan::NotificationCallback callback) {
    if (!callback) return 0;
    std::lock_guard lock(mutex_);
    const IWlan::RegistrationId id = nextId_++;
    registrations_.emplace(id, std::make_shared<Registration>(Registration{sourceMask, std::move(callback)}));
    return id;
}

std::size_t WlanRegistrations::count() {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

bool WlanRegistrations::remove(IWlan::RegistrationId id) {
    {
        std::lock_guard lock(mutex_);
        if (registrations_.erase(id) == 0) return false;
    }
    // A delivery that runs a callback right now finishes first, unless this is it.
    if (t_delivering != this) {
        std::lock_guard wait(deliveryMutex_);
    }
    return true;
}

void WlanRegistrations::deliver(const WlanNotification& n) {
    std::lock_guard delivering(deliveryMutex_);
    struct Mark {
        const WlanRegistrations* before;
        explicit Mark(const WlanRegistrations* self) : before(t_delivering) { t_delivering = self; }
        ~Mark() { t_delivering = before; }
    } mark(this);
    std::vector<std::pair<IWlan::RegistrationId, std::shared_ptr<Registration>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, reg] : registrations_) {
            if (reg->sourceMask & n.source) targets.emplace_back(id, reg);
        }
    }
    for (const auto& [id, reg] : targets) {
        {
            // A callback may have ended this registration a moment ago.
            std::lock_guard lock(mutex_);
            if (!registrations_.count(id)) continue;
        }
        reg->callback(n);
    }
}

}  // namespace platform
