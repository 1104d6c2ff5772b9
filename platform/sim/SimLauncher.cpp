/*
 * Records launch requests and answers them as scripted, with all state under one mutex.
 * launchUri() blocks while hold() is in force, until release() or kHoldLimit, and only then reads
 * the outcome, so a result set during the hold applies to the waiting calls.
 */
#include "platform/sim_launcher.h"

namespace platform::sim {

CallResult SimLauncher::launchUri(const std::string& uri, bool& launched) {
    std::unique_lock lock(mutex_);
    if (held_) {
        ++waiting_;
        released_.wait_for(lock, kHoldLimit, [this] { return !held_; });
        --waiting_;
    }
    // A scripted failure returns before launched is written and records no URI.
    if (!failure_.ok()) return failure_;
    launched = taken_;
    if (taken_) launched_.push_back(uri);
    return CallResult::success();
}

std::vector<std::string> SimLauncher::launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
}

void SimLauncher::setTaken(bool taken) {
    std::lock_guard lock(mutex_);
    taken_ = taken;
}

void SimLauncher::setFailure(std::uint32_t code, std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = code == 0 ? CallResult::success() : CallResult::failure(code, std::move(message));
}

void SimLauncher::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void SimLauncher::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

std::size_t SimLauncher::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace platform::sim
