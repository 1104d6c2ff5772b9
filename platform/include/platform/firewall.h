#pragma once

#include "platform/call_result.h"

namespace platform {

// The PC's firewall: on or off per network profile; the profile in force follows the network
// the PC is on.
enum class FirewallProfile { Domain, Private, Public };

class IFirewall {
public:
    virtual ~IFirewall() = default;
    // Whether the firewall of the profile in force is on. Fails when the firewall service cannot be asked.
    virtual CallResult currentProfileEnabled(bool& enabled) = 0;
};

}  // namespace platform
