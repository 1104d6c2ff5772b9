#pragma once

#include <memory>
#include <string>

#include "Utils/SharedSingleton.h"

// The PC's mobile hotspot. One object per process while the service runs: created on first use,
// released by the Worker's stop.
class ApShare {
public:
    static std::shared_ptr<ApShare> getInstance() { return SharedSingleton<ApShare>::get(); }
    static void releaseInstance() { SharedSingleton<ApShare>::release(); }
    static bool hasInstance() { return SharedSingleton<ApShare>::exists(); }

    // The network name and passphrase the hotspot is opened with.
    std::string requestSsid_;
    std::string requestPassword_;

private:
    friend class SharedSingleton<ApShare>;
    ApShare() = default;
};
