#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The PC's WLAN service: its wireless interfaces and the notifications it sends about them.
// Numbers follow the desktop system's WLAN service, since callers test them as such.

// Notification sources (bit mask).
inline constexpr std::uint32_t kWlanSourceNone = 0x0000;
inline constexpr std::uint32_t kWlanSourceAcm = 0x0008;  // auto-configuration
inline constexpr std::uint32_t kWlanSourceAll = 0xFFFF;

// Codes of the auto-configuration source.
inline constexpr std::uint32_t kWlanAcmOperationalStateChange = 27;
// First data value of an operational-state change.
inline constexpr std::uint32_t kWlanRadioStateOff = 1;
inline constexpr std::uint32_t kWlanRadioStateOn = 4;

struct WlanInterfaceInfo {
    std::string guid;         // the interface's id, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
    std::string description;  // the adapter's name as the user sees it
};

struct WlanNotification {
    std::uint32_t source = kWlanSourceNone;
    std::uint32_t code = 0;
    std::string interfaceGuid;
    // The first 32-bit value of the notification's data; absent when the data is shorter.
    std::optional<std::uint32_t> firstData;
};

class IWlan {
public:
    using NotificationCallback = std::function<void(const WlanNotification&)>;
    using RegistrationId = std::uint64_t;  // 0 means "no registration"

    virtual ~IWlan() = default;

    // The wireless interfaces present now; false when the WLAN service cannot be asked.
    virtual bool enumInterfaces(std::vector<WlanInterfaceInfo>& out) = 0;

    // Delivers every notification of the given sources to callback, on a thread of the WLAN
    // service, one notification at a time. 0 when the registration failed.
    virtual RegistrationId registerNotification(std::uint32_t sourceMask, NotificationCallback callback) = 0;
    // Ends a registration. When it returns the callback is not running (unless it is the caller)
    // and is not called again. False when the id is not registered.
    virtual bool unregisterNotification(RegistrationId id) = 0;
};

}  // namespace platform
