#pragma once

#include <chrono>

#include "platform/desktop.h"
#include "platform/sim_desktop.h"
#include "platform/x11_desktop.h"

namespace dropwell {

// The desktops a host environment's drags run on, one chosen at each drag: the scripted desktop
// when HARBO_DROP_TARGET names a drop target's script (the tests'), else the X11 display DISPLAY
// names, else none: the drag then fails as a drag with no desktop does.
class Desktops {
public:
    Desktops() = default;
    Desktops(const Desktops&) = delete;
    Desktops& operator=(const Desktops&) = delete;

    // dropTarget and display: the values of HARBO_DROP_TARGET and DISPLAY (null when unset).
    platform::com::IDesktop& forDrag(const char* dropTarget, const char* display);
    // Waits until no drop of any of them is still finishing (false at the time-out).
    bool waitIdle(std::chrono::milliseconds timeout);

    // The X11 desktop's options: its waits as they are, its lines (why a direct save was not
    // made) into the add-on's log.
    static platform::x11::X11Desktop::Options x11Options();

private:
    platform::sim::SimDesktop sim_;
    platform::x11::X11Desktop x11_{x11Options()};
    platform::x11::UnavailableDesktop none_{"no desktop to drag on: DISPLAY is not set"};
};

}  // namespace dropwell
