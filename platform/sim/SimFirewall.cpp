/*
 * Keeps an on/off state per firewall profile and answers for the current one under a mutex, until
 * setFailure makes the query fail.
 */
#include "platform/sim_firewall.h"

namespace platform::sim {

CallResult SimFirewall::currentProfileEnabled(bool& enabled) {
    std::lock_guard lock(mutex_);
    // On failure, enabled is left untouched.
    if (!failure_.ok()) return failure_;
    enabled = enabled_[current_];
    return CallResult::success();
}

void SimFirewall::setEnabled(FirewallProfile profile, bool on) {
    std::lock_guard lock(mutex_);
    enabled_[profile] = on;
}

void SimFirewall::setCurrentProfile(FirewallProfile profile) {
    std::lock_guard lock(mutex_);
    current_ = profile;
}

void SimFirewall::setFailure(std::uint32_t code, std::string message) {
    std::lock_guard lock(mutex_);
    // Code 0 clears the failure.
    failure_ = code == 0 ? CallResult::success() : CallResult::failure(code, std::move(message));
}

}  // namespace platform::sim
