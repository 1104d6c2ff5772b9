/*
 * Simulates device arrival and removal notifications for interface classes. A list of present
 * devices per class, guarded by one mutex, answers presentInterfaces, while registrations and
 * event delivery go through registry_. Plugging or unplugging changes the whole batch in the list
 * first and then delivers one event per entry with the mutex released, so a callback can query the
 * list and finds it up to date.
 */
#include "platform/sim_device_notifications.h"

#include <algorithm>
#include <cctype>

namespace platform::sim {
namespace {

// Interface class GUIDs compare without regard to letter case.
std::string classKey(std::string guid) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return guid;
}

}  // namespace

int SimDeviceNotifications::registerInterfaceClass(const std::string& classGuid, Callback callback,
                                                   std::uint32_t& error) {
    return registry_.add(classGuid, std::move(callback), error);
}

void SimDeviceNotifications::unregister(int id) { registry_.remove(id); }

std::vector<DeviceInterface> SimDeviceNotifications::presentInterfaces(const std::string& classGuid,
                                                                       CallResult& result) {
    std::lock_guard lock(mutex_);
    // Code 0 means no failure is set, so failPresentInterfaces(0) makes the list readable again.
    if (presentFailure_ != 0) {
        result = CallResult::failure(presentFailure_, "the interface list cannot be read");
        return {};
    }
    result = CallResult::success();
    const auto it = present_.find(classKey(classGuid));
    return it == present_.end() ? std::vector<DeviceInterface>{} : it->second;
}

void SimDeviceNotifications::plug(const std::string& classGuid, const DeviceInterface& device) {
    plugAll({{classGuid, device}});
}

void SimDeviceNotifications::unplug(const std::string& classGuid, const std::string& id) {
    unplugAll({{classGuid, id}});
}

void SimDeviceNotifications::plugAll(const std::vector<std::pair<std::string, DeviceInterface>>& devices) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [guid, device] : devices) {
            auto& list = present_[classKey(guid)];
            const std::string& wanted = device.id;
            const auto same = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == wanted; });
            // A device whose id is already listed is not added twice and the stored entry stays as
            // it was, but its arrival is still delivered.
            if (same == list.end()) list.push_back(device);
        }
    }
    for (const auto& [guid, device] : devices) deliver(guid, kDeviceArrival, device);
}

void SimDeviceNotifications::unplugAll(const std::vector<std::pair<std::string, std::string>>& devices) {
    std::vector<std::pair<std::string, DeviceInterface>> gone;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [guid, id] : devices) {
            auto& list = present_[classKey(guid)];
            const std::string& wanted = id;
            const auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == wanted; });
            if (it == list.end()) continue;
            // Copied before the erase invalidates the iterator: the caller gave only an id, and
            // the event needs the whole device. Unknown ids were skipped above and cause no event.
            gone.emplace_back(guid, *it);
            list.erase(it);
        }
    }
    for (const auto& [guid, device] : gone) deliver(guid, kDeviceRemoveComplete, device);
}

void SimDeviceNotifications::deliver(const std::string& classGuid, std::uint32_t eventType,
                                     const DeviceInterface& device) {
    registry_.deliver(classGuid, eventType, device);
}

std::size_t SimDeviceNotifications::registrations() const { return registry_.size(); }

void SimDeviceNotifications::failPresentInterfaces(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    presentFailure_ = code;
}

}  // namespace platform::sim
