#pragma once

#include <functional>

#include "platform/registry.h"
#include "platform/system_info.h"

namespace platform {

// The machine's host name from the kernel, and the OS version the emulated machine states in its
// registry (kOsVersionKey, with the defaults of system_info.h for values that are absent).
class LinuxSystemInfo final : public ISystemInfo {
public:
    // registry: the registry in use at the time of each call.
    explicit LinuxSystemInfo(std::function<IRegistry&()> registry);

    CallResult osVersion(OsVersionInfo& out) override;
    CallResult hostName(std::string& out) override;

private:
    std::function<IRegistry&()> registry_;
};

}  // namespace platform
