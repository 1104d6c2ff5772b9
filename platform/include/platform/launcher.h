#pragma once

#include <string>

#include "platform/call_result.h"

namespace platform {

// Opens a URI in the logged-on user's session with whatever the session registers for its
// scheme, as the desktop system's launcher does: "ms-settings:bluetooth" brings up the Bluetooth
// settings page, "ms-settings:network" the network page.
class ILauncher {
public:
    virtual ~ILauncher() = default;
    // Asks for uri to be opened and waits until the system has answered. launched tells whether a
    // program took the URI. Fails, with the system's error, when the launch could not be tried.
    virtual CallResult launchUri(const std::string& uri, bool& launched) = 0;
};

}  // namespace platform
