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
inline constexpr std::uint32_t kWlanAcmConnectionComplete = 10;
inline constexpr std::uint32_t kWlanAcmInterfaceArrival = 13;
inline constexpr std::uint32_t kWlanAcmInterfaceRemoval = 14;
inline constexpr std::uint32_t kWlanAcmDisconnected = 21;
inline constexpr std::uint32_t kWlanAcmOperationalStateChange = 27;
// First data value of an operational-state change.
inline constexpr std::uint32_t kWlanRadioStateOff = 1;
inline constexpr std::uint32_t kWlanRadioStateOn = 4;

// Error codes of the WLAN service (system error numbers).
inline constexpr std::uint32_t kWlanErrorAccessDenied = 5;
inline constexpr std::uint32_t kWlanErrorInvalidParameter = 87;
inline constexpr std::uint32_t kWlanErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kWlanErrorNotFound = 1168;
inline constexpr std::uint32_t kWlanErrorInvalidState = 5023;

// Interface states, numbered as the WLAN service numbers them.
enum class WlanInterfaceState : std::uint32_t {
    NotReady = 0,
    Connected = 1,
    AdHocNetworkFormed = 2,
    Disconnecting = 3,
    Disconnected = 4,
    Associating = 5,
    Discovering = 6,
    Authenticating = 7,
};

struct WlanInterfaceInfo {
    std::string guid;         // the interface's id, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
    std::string description;  // the adapter's name as the user sees it
    WlanInterfaceState state = WlanInterfaceState::Disconnected;
};

// The radio of one PHY of an interface: the software switch (the system's Wi-Fi toggle) and the
// hardware switch (a key or slider on the PC). The radio sends only when both are on.
struct WlanPhyRadioState {
    std::uint32_t phyIndex = 0;
    bool softwareOn = false;
    bool hardwareOn = false;
};

// The interface's current connection.
struct WlanConnectionInfo {
    std::string profileName;  // bytes as the profile names them (normally UTF-8, not always)
    std::string ssid;         // the network's name bytes
};

// Operations that the simulated WLAN service can be told to fail.
enum class WlanOperation { Open, Enumerate, QueryRadioState, QueryChannel, QueryConnection, SetRadioState };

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

    // The same two steps with the service's error code: opening a client session of the WLAN
    // service (fails when the service does not run), then listing the interfaces. 0 on success.
    virtual std::uint32_t openClient() = 0;
    virtual std::uint32_t listInterfaces(std::vector<WlanInterfaceInfo>& out) = 0;

    // Per-interface queries, by the interface's guid; 0 on success, else the service's error code
    // (kWlanErrorNotFound for an unknown interface, kWlanErrorInvalidState for a connection or
    // channel query while the interface is not connected).
    virtual std::uint32_t queryRadioState(const std::string& guid, std::vector<WlanPhyRadioState>& out) = 0;
    virtual std::uint32_t queryChannel(const std::string& guid, std::uint32_t& channel) = 0;
    virtual std::uint32_t queryCurrentConnection(const std::string& guid, WlanConnectionInfo& out) = 0;
    // Switches the software radio of one PHY of an interface.
    virtual std::uint32_t setSoftwareRadioState(const std::string& guid, std::uint32_t phyIndex, bool on) = 0;

    // Delivers every notification of the given sources to callback, on a thread of the WLAN
    // service, one notification at a time. 0 when the registration failed.
    virtual RegistrationId registerNotification(std::uint32_t sourceMask, NotificationCallback callback) = 0;
    // Ends a registration. When it returns the callback is not running (unless it is the caller)
    // and is not called again. False when the id is not registered.
    virtual bool unregisterNotification(RegistrationId id) = 0;
};

}  // namespace platform
