#include "platform/sim_wlan.h"

#include "platform/sim_world.h"

namespace platform::sim {
namespace {
// True on the world's thread while it runs WLAN callbacks.
thread_local bool t_delivering = false;
}  // namespace

SimWlan::SimWlan(SimWorld& world) : world_(world) {}

bool SimWlan::enumInterfaces(std::vector<WlanInterfaceInfo>& out) {
    std::lock_guard lock(mutex_);
    if (!available_) return false;
    out = interfaces_;
    return true;
}

IWlan::RegistrationId SimWlan::registerNotification(std::uint32_t sourceMask, NotificationCallback callback) {
    std::lock_guard lock(mutex_);
    if (!available_ || !callback) return 0;
    const RegistrationId id = nextId_++;
    registrations_.emplace(id, std::make_shared<Registration>(Registration{sourceMask, std::move(callback)}));
    return id;
}

bool SimWlan::unregisterNotification(RegistrationId id) {
    {
        std::lock_guard lock(mutex_);
        if (registrations_.erase(id) == 0) return false;
    }
    // Wait for a delivery that may be running the callback right now, unless this is it.
    if (!t_delivering) {
        std::lock_guard wait(deliveryMutex_);
    }
    return true;
}

void SimWlan::addInterface(WlanInterfaceInfo info) {
    std::lock_guard lock(mutex_);
    interfaces_.push_back(std::move(info));
}

bool SimWlan::removeInterface(const std::string& guid) {
    std::lock_guard lock(mutex_);
    for (auto it = interfaces_.begin(); it != interfaces_.end(); ++it) {
        if (it->guid == guid) {
            interfaces_.erase(it);
            return true;
        }
    }
    return false;
}

void SimWlan::setRadioOn(bool on) {
    std::vector<WlanNotification> out;
    {
        std::lock_guard lock(mutex_);
        if (radioOn_ == on) return;
        radioOn_ = on;
        for (const auto& i : interfaces_) {
            out.push_back(WlanNotification{kWlanSourceAcm, kWlanAcmOperationalStateChange, i.guid,
                                           on ? kWlanRadioStateOn : kWlanRadioStateOff});
        }
    }
    for (auto& n : out) injectNotification(std::move(n));
}

bool SimWlan::radioOn() const {
    std::lock_guard lock(mutex_);
    return radioOn_;
}

void SimWlan::injectNotification(WlanNotification n) {
    world_.post([this, n = std::move(n)] { deliver(n); });
}

void SimWlan::setServiceAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void SimWlan::deliver(const WlanNotification& n) {
    std::lock_guard delivering(deliveryMutex_);
    struct Flag {
        Flag() { t_delivering = true; }
        ~Flag() { t_delivering = false; }
    } flag;
    std::vector<std::pair<RegistrationId, std::shared_ptr<Registration>>> targets;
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

}  // namespace platform::sim
