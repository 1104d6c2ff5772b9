#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// Event types of a device-interface notification, as the system's device broadcasts name them.
inline constexpr std::uint32_t kDeviceArrival = 0x8000;
inline constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;

// Arrivals and removals of device interfaces of one interface class (a GUID in braces), delivered
// to a registered callback as a service's control handler receives them.
class IDeviceNotifications {
public:
    using Callback = std::function<void(std::uint32_t eventType)>;
    virtual ~IDeviceNotifications() = default;
    // A registration id (never 0), or 0 with the system's error code.
    virtual int registerInterfaceClass(const std::string& classGuid, Callback callback, std::uint32_t& error) = 0;
    // After it returns the callback is not called any more. Unknown ids are ignored.
    virtual void unregister(int id) = 0;
};

}  // namespace platform
