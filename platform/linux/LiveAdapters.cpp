#include "LiveAdapters.h"

namespace platform {

LiveAdapters::LiveAdapters(LinuxAdapters real, sim::SimAdapters& simulated)
    : real_(std::move(real)), simulated_(simulated) {}

std::uint32_t LiveAdapters::listAdapters(std::vector<AdapterInfo>& out) {
    out.clear();
    std::vector<AdapterInfo> real, simulated;
    if (auto e = real_.list(real)) return e;
    if (auto e = simulated_.list(simulated)) return e;
    out = std::move(real);
    out.insert(out.end(), std::make_move_iterator(simulated.begin()), std::make_move_iterator(simulated.end()));
    return 0;
}

}  // namespace platform
