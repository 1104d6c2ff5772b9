#include "platform/sim_wlan.h"

#include "platform/sim_world.h"

#include <algorithm>

namespace platform::sim {
namespace {
WlanNotification radioNotification(const std::string& guid, bool on) {
    return WlanNotification{kWlanSourceAcm, kWlanAcmOperationalStateChange, guid,
                            on ? kWlanRadioStateOn : kWlanRadioStateOff};
}
}  // namespace

SimWlan::SimWlan(SimWorld& world) : world_(world) {}

std::uint32_t SimWlan::failureOf(WlanOperation op) const {
    if (!available_) return kWlanErrorServiceNotActive;
    if (auto it = failures_.find(WlanOperation::Open); it != failures_.end()) return it->second;
    if (auto it = failures_.find(op); it != failures_.end()) return it->second;
    return 0;
}

SimWlan::Interface* SimWlan::find(const std::string& guid) {
    for (auto& i : interfaces_) {
        if (i.info.guid == guid) return &i;
    }
    return nullptr;
}

const SimWlan::Interface* SimWlan::find(const std::string& guid) const {
    return const_cast<SimWlan*>(this)->find(guid);
}

bool SimWlan::sends(const Interface& i) {
    for (const auto& p : i.phys) {
        if (p.softwareOn && p.hardwareOn) return true;
    }
    return false;
}

std::optional<WlanNotification> SimWlan::afterSwitch(Interface& i, bool wasOn) {
    const bool on = sends(i);
    if (on == wasOn) return std::nullopt;
    if (!on) {
        // A radio that stops sending loses its network.
        if (i.info.state != WlanInterfaceState::NotReady) i.info.state = WlanInterfaceState::Disconnected;
        i.connection = {};
        i.channel = 0;
    }
    return radioNotification(i.info.guid, on);
}

bool SimWlan::enumInterfaces(std::vector<WlanInterfaceInfo>& out) {
    return openClient() == 0 && listInterfaces(out) == 0;
}

std::uint32_t SimWlan::openClient() {
    std::lock_guard lock(mutex_);
    return failureOf(WlanOperation::Open);
}

std::uint32_t SimWlan::listInterfaces(std::vector<WlanInterfaceInfo>& out) {
    std::lock_guard lock(mutex_);
    if (auto e = failureOf(WlanOperation::Enumerate)) return e;
    out.clear();
    for (const auto& i : interfaces_) out.push_back(i.info);
    return 0;
}

std::uint32_t SimWlan::queryRadioState(const std::string& guid, std::vector<WlanPhyRadioState>& out) {
    std::lock_guard lock(mutex_);
    if (auto e = failureOf(WlanOperation::QueryRadioState)) return e;
    const Interface* i = find(guid);
    if (!i) return kWlanErrorNotFound;
    out = i->phys;
    return 0;
}

std::uint32_t SimWlan::queryChannel(const std::string& guid, std::uint32_t& channel) {
    std::lock_guard lock(mutex_);
    if (auto e = failureOf(WlanOperation::QueryChannel)) return e;
    const Interface* i = find(guid);
    if (!i) return kWlanErrorNotFound;
    if (i->info.state != WlanInterfaceState::Connected) return kWlanErrorInvalidState;
    channel = i->channel;
    return 0;
}

std::uint32_t SimWlan::queryCurrentConnection(const std::string& guid, WlanConnectionInfo& out) {
    std::lock_guard lock(mutex_);
    if (auto e = failureOf(WlanOperation::QueryConnection)) return e;
    const Interface* i = find(guid);
    if (!i) return kWlanErrorNotFound;
    if (i->info.state != WlanInterfaceState::Connected) return kWlanErrorInvalidState;
    out = i->connection;
    return 0;
}

namespace {

// With no Wi-Fi radio left sending, what the PC shared over Wi-Fi ends, as on the real PC: the
// mobile hotspot goes off and a Wi-Fi Direct group's advertisement is aborted.
void wifiRadioGone(SimWorld& world) {
    if (world.tethering().state() != TetheringState::Off) world.tethering().setOn(false);
    if (world.wifiDirect().advertising()) world.wifiDirect().reportPublisherStatus(WfdPublisherStatus::Aborted);
}

}  // namespace

std::uint32_t SimWlan::setSoftwareRadioState(const std::string& guid, std::uint32_t phyIndex, bool on) {
    std::optional<WlanNotification> note;
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        if (auto e = failureOf(WlanOperation::SetRadioState)) return e;
        Interface* i = find(guid);
        if (!i) return kWlanErrorNotFound;
        if (phyIndex >= i->phys.size()) return kWlanErrorInvalidParameter;
        const bool anyBefore = std::any_of(interfaces_.begin(), interfaces_.end(), sends);
        const bool wasOn = sends(*i);
        i->phys[phyIndex].softwareOn = on;
        note = afterSwitch(*i, wasOn);
        gone = anyBefore && std::none_of(interfaces_.begin(), interfaces_.end(), sends);
    }
    if (note) injectNotification(std::move(*note));
    if (gone) wifiRadioGone(world_);
    return 0;
}

IWlan::RegistrationId SimWlan::registerNotification(std::uint32_t sourceMask, NotificationCallback callback) {
    {
        std::lock_guard lock(mutex_);
        if (failureOf(WlanOperation::Open) != 0) return 0;
    }
    return registrations_.add(sourceMask, std::move(callback));
}

bool SimWlan::unregisterNotification(RegistrationId id) { return registrations_.remove(id); }

void SimWlan::addInterface(WlanInterfaceInfo info) {
    std::lock_guard lock(mutex_);
    Interface i;
    i.phys.push_back(WlanPhyRadioState{0, radioOn_, true});
    i.info = std::move(info);
    interfaces_.push_back(std::move(i));
}

bool SimWlan::removeInterface(const std::string& guid) {
    std::lock_guard lock(mutex_);
    for (auto it = interfaces_.begin(); it != interfaces_.end(); ++it) {
        if (it->info.guid == guid) {
            interfaces_.erase(it);
            return true;
        }
    }
    return false;
}

void SimWlan::setRadioOn(bool on) {
    std::vector<WlanNotification> out;
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        radioOn_ = on;
        const bool anyBefore = std::any_of(interfaces_.begin(), interfaces_.end(), sends);
        for (auto& i : interfaces_) {
            const bool wasOn = sends(i);
            for (auto& p : i.phys) p.softwareOn = on;
            if (auto n = afterSwitch(i, wasOn)) out.push_back(std::move(*n));
        }
        gone = anyBefore && std::none_of(interfaces_.begin(), interfaces_.end(), sends);
    }
    for (auto& n : out) injectNotification(std::move(n));
    if (gone) wifiRadioGone(world_);
}

bool SimWlan::radioOn() const {
    std::lock_guard lock(mutex_);
    return radioOn_;
}

bool SimWlan::setHardwareRadioOn(const std::string& guid, bool on) {
    std::optional<WlanNotification> note;
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        Interface* i = find(guid);
        if (!i) return false;
        const bool anyBefore = std::any_of(interfaces_.begin(), interfaces_.end(), sends);
        const bool wasOn = sends(*i);
        for (auto& p : i->phys) p.hardwareOn = on;
        note = afterSwitch(*i, wasOn);
        gone = anyBefore && std::none_of(interfaces_.begin(), interfaces_.end(), sends);
    }
    if (note) injectNotification(std::move(*note));
    if (gone) wifiRadioGone(world_);
    return true;
}

bool SimWlan::setPhys(const std::string& guid, std::vector<WlanPhyRadioState> phys) {
    std::optional<WlanNotification> note;
    {
        std::lock_guard lock(mutex_);
        Interface* i = find(guid);
        if (!i) return false;
        const bool wasOn = sends(*i);
        for (std::size_t n = 0; n < phys.size(); ++n) phys[n].phyIndex = static_cast<std::uint32_t>(n);
        i->phys = std::move(phys);
        note = afterSwitch(*i, wasOn);
    }
    if (note) injectNotification(std::move(*note));
    return true;
}

bool SimWlan::interfaceRadioOn(const std::string& guid) const {
    std::lock_guard lock(mutex_);
    const Interface* i = find(guid);
    return i && sends(*i);
}

bool SimWlan::connect(const std::string& guid, WlanConnectionInfo connection, std::uint32_t channel) {
    std::lock_guard lock(mutex_);
    Interface* i = find(guid);
    if (!i || !sends(*i)) return false;
    i->info.state = WlanInterfaceState::Connected;
    i->connection = std::move(connection);
    i->channel = channel;
    return true;
}

bool SimWlan::disconnect(const std::string& guid) {
    std::lock_guard lock(mutex_);
    Interface* i = find(guid);
    if (!i) return false;
    i->info.state = WlanInterfaceState::Disconnected;
    i->connection = {};
    i->channel = 0;
    return true;
}

bool SimWlan::setInterfaceState(const std::string& guid, WlanInterfaceState state) {
    std::lock_guard lock(mutex_);
    Interface* i = find(guid);
    if (!i) return false;
    i->info.state = state;
    return true;
}

void SimWlan::setFailure(WlanOperation op, std::uint32_t errorCode) {
    std::lock_guard lock(mutex_);
    if (errorCode == 0) {
        failures_.erase(op);
    } else {
        failures_[op] = errorCode;
    }
}

void SimWlan::injectNotification(WlanNotification n) {
    world_.post([this, n = std::move(n)] { registrations_.deliver(n); });
}

std::size_t SimWlan::notificationRegistrations() { return registrations_.count(); }

void SimWlan::setServiceAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

}  // namespace platform::sim
