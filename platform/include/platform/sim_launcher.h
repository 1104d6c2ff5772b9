#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/launcher.h"

namespace platform::sim {

// The simulated user session's URI launcher. It records every URI it opened; a test scripts
// whether a launch is taken, makes launches fail with a platform error, and can hold launches
// in flight (as a slow settings window would) until it releases them.
class SimLauncher final : public ILauncher {
public:
    // The longest time a held launch waits for its release before it goes on by itself.
    static constexpr std::chrono::seconds kHoldLimit{60};

    SimLauncher() = default;
    SimLauncher(const SimLauncher&) = delete;
    SimLauncher& operator=(const SimLauncher&) = delete;

    CallResult launchUri(const std::string& uri, bool& launched) override;

    // ---- scripting ----
    // The URIs opened so far, in order (failed and refused launches are not listed).
    std::vector<std::string> launched() const;
    // Whether launches are taken (default true); a refused launch succeeds with launched false.
    void setTaken(bool taken);
    // Makes launches fail with code from now on; 0 lets them succeed again.
    void setFailure(std::uint32_t code, std::string message = "simulated failure");
    // While held, launches wait (at most kHoldLimit) before they are carried out.
    void hold();
    void release();
    // Launches waiting in a hold now.
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::string> launched_;
    bool taken_ = true;
    bool held_ = false;
    std::size_t waiting_ = 0;
    CallResult failure_;
};

}  // namespace platform::sim
