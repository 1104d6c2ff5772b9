#pragma once

#include <chrono>
#include <string>

#include "platform/firewall.h"

namespace platform::dbus {
class SystemBus;
}

namespace platform::firewalld {

// The firewall of the profile in force, from firewalld (org.fedoraproject.FirewallD1 on the
// system bus): on when firewalld runs (its "state" is "RUNNING") and its default zone, the zone
// of every connection not given another, does not accept everything (a zone whose target is
// "ACCEPT", such as "trusted"). Without firewalld on the bus (or without a bus) the PC has no
// firewall this layer knows of: success, off. It only reads; no rule is changed.
class FirewalldFirewall final : public IFirewall {
public:
    static constexpr std::chrono::milliseconds kCallTimeout{2000};

    explicit FirewalldFirewall(dbus::SystemBus* bus);
    CallResult currentProfileEnabled(bool& enabled) override;

private:
    dbus::SystemBus* const bus_;
};

}  // namespace platform::firewalld
