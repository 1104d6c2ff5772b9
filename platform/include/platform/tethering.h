#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/call_result.h"

namespace platform {

// The PC's mobile hotspot: the system's tethering of its internet connection over Wi-Fi. A
// manager belongs to one internet connection; through it a caller reads the hotspot's state, its
// connected clients and its access-point configuration, changes the configuration and switches
// the hotspot on and off.

// The tethering state as the system reports it.
enum class TetheringState { Unknown, Off, On, InTransition };

// The radio band of the hotspot. Values beyond the three the service names exist on newer systems.
enum class TetheringBand { Auto, TwoPointFourGigahertz, FiveGigahertz, SixGigahertz };

// The hotspot's access-point configuration. Texts are UTF-8; the passphrase is a secret.
struct AccessPointConfiguration {
    std::string ssid;
    std::string passphrase;
    TetheringBand band = TetheringBand::Auto;
};

// Error codes a tethering call can report besides the common ones.
inline constexpr std::uint32_t kErrorNotFound = 0x80070490;  // no internet connection profile
inline constexpr std::uint32_t kErrorTimeout = 0x800705B4;   // a request did not complete in time

class ITetheringManager {
public:
    virtual ~ITetheringManager() = default;

    virtual CallResult operationalState(TetheringState& out) = 0;
    // Devices connected to the hotspot now (0 when it is off).
    virtual CallResult clientCount(int& out) = 0;
    virtual CallResult currentAccessPointConfiguration(AccessPointConfiguration& out) = 0;

    // The requests below complete asynchronously on the system. Each call returns when its request
    // completed, or fails with kErrorTimeout when it did not complete within timeout. A completed
    // start or stop says nothing about the state reached: callers read the state.
    virtual CallResult configureAccessPoint(const AccessPointConfiguration& config,
                                            std::chrono::milliseconds timeout) = 0;
    virtual CallResult startTethering(std::chrono::milliseconds timeout) = 0;
    virtual CallResult stopTethering(std::chrono::milliseconds timeout) = 0;
};

class ITethering {
public:
    virtual ~ITethering() = default;
    // A new manager for the PC's current internet connection. Fails when the PC has no internet
    // connection profile or that connection cannot be shared.
    virtual CallResult managerForInternetConnection(std::shared_ptr<ITetheringManager>& out) = 0;
};

}  // namespace platform
