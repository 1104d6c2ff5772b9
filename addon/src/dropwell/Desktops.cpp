#include "Desktops.h"

#include <algorithm>

#include "Logging.h"

namespace dropwell {

platform::com::IDesktop& Desktops::forDrag(const char* dropTarget, const char* display) {
    if (dropTarget != nullptr && dropTarget[0] != '\0') return sim_;
    if (display != nullptr && display[0] != '\0') {
        x11_.useDisplay(display);
        return x11_;
    }
    return none_;
}

bool Desktops::waitIdle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool simIdle = sim_.waitIdle(timeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return x11_.waitIdle(std::max(left, std::chrono::milliseconds(0))) && simIdle;
}

platform::x11::X11Desktop::Options Desktops::x11Options() {
    platform::x11::X11Desktop::Options options;
    options.log = [](const std::string& line) { DW_WARN("%s", line.c_str()); };
    return options;
}

}  // namespace dropwell
