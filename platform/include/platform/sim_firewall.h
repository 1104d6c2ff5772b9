#pragma once

#include <map>
#include <mutex>

#include "platform/firewall.h"

namespace platform::sim {

// The PC's simulated firewall: on for every profile, the private profile in force, unless a
// test says otherwise.
class SimFirewall final : public IFirewall {
public:
    SimFirewall() = default;
    SimFirewall(const SimFirewall&) = delete;
    SimFirewall& operator=(const SimFirewall&) = delete;

    CallResult currentProfileEnabled(bool& enabled) override;

    // ---- scripting ----
    void setEnabled(FirewallProfile profile, bool on);
    void setCurrentProfile(FirewallProfile profile);
    // Makes the query fail with code from now on; 0 lets it succeed again.
    void setFailure(std::uint32_t code, std::string message = "simulated failure");

private:
    mutable std::mutex mutex_;
    std::map<FirewallProfile, bool> enabled_{
        {FirewallProfile::Domain, true}, {FirewallProfile::Private, true}, {FirewallProfile::Public, true}};
    FirewallProfile current_ = FirewallProfile::Private;
    CallResult failure_;
};

}  // namespace platform::sim
