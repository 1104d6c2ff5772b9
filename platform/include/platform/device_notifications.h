#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/call_result.h"

namespace platform {

// Event types of a device-interface notification, as the system's device broadcasts name them.
inline constexpr std::uint32_t kDeviceArrival = 0x8000;
inline constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;

// One device interface. For USB interfaces the id is the interface path of platform/usb.h
// (usb::InterfacePath), so the interfaces of one composite device share its device part; the
// name is the device's product name as it reports it (outside input: any text).
struct DeviceInterface {
    std::string id;
    std::string name;

    friend bool operator==(const DeviceInterface&, const DeviceInterface&) = default;
};

// Arrivals and removals of device interfaces of one interface class (a GUID in braces, compared
// without letter case), delivered to a registered callback, and the interfaces present now.
// Callbacks come on the implementation's own thread (this machine's: a monitor thread; the
// simulated PC's: the thread that plugs), one at a time.
class IDeviceNotifications {
public:
    // eventType is kDeviceArrival or kDeviceRemoveComplete. A removal carries the id (its name may
    // be empty: the device is gone and cannot be asked).
    using Callback = std::function<void(std::uint32_t eventType, const DeviceInterface& device)>;
    virtual ~IDeviceNotifications() = default;
    // A registration id (never 0), or 0 with the system's error code.
    virtual int registerInterfaceClass(const std::string& classGuid, Callback callback, std::uint32_t& error) = 0;
    // After it returns the callback is not called any more (also when called from the callback
    // itself). Unknown ids are ignored.
    virtual void unregister(int id) = 0;
    // The interfaces of the class present now, asked synchronously. Failure: empty, with result set.
    virtual std::vector<DeviceInterface> presentInterfaces(const std::string& classGuid, CallResult& result) = 0;
};

// The registrations of an implementation: callbacks by class, told one event at a time. A
// removal waits for a callback under way (unless it is called from that callback).
class DeviceNotificationRegistry {
public:
    int add(const std::string& classGuid, IDeviceNotifications::Callback callback, std::uint32_t& error);
    void remove(int id);
    // Tells every registration of the class (GUIDs compare without letter case), in the order they
    // were made; one that is removed meanwhile is not told.
    void deliver(const std::string& classGuid, std::uint32_t eventType, const DeviceInterface& device);
    std::size_t size() const;

private:
    struct Registration {
        std::string classGuid;
        IDeviceNotifications::Callback callback;
    };
    mutable std::mutex mutex_;       // guards the map
    std::recursive_mutex delivery_;  // held while callbacks run
    std::map<int, Registration> registrations_;
    int nextId_ = 1;
};

}  // namespace platform
