#pragma once

#include "LinuxAdapters.h"
#include "platform/adapters.h"
#include "platform/sim_adapters.h"

namespace platform {

// The PC's adapter list: this machine's real adapters (limited by HARBO_ADAPTERS), followed by
// the simulated world's adapters.
class LiveAdapters final : public IAdapters {
public:
    LiveAdapters(LinuxAdapters real, sim::SimAdapters& simulated);
    std::uint32_t listAdapters(std::vector<AdapterInfo>& out) override;

private:
    LinuxAdapters real_;
    sim::SimAdapters& simulated_;
};

}  // namespace platform
