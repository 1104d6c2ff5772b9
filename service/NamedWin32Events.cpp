/*
 * Hands out the events through one helper, which asks the platform for them by name on each call.
 */
#include "NamedWin32Events.h"

#include "platform/Platform.h"

namespace {

std::shared_ptr<platform::INamedEvent> open(const char* name) {
    // Checked first, so that current() is reached only with a platform installed; callers must
    // expect null.
    if (!platform::isInstalled()) return nullptr;
    return platform::current().namedEvents.createProcessEvent(name, /*manualReset=*/false,
                                                              /*initiallySignalled=*/false);
}

}  // namespace

std::shared_ptr<platform::INamedEvent> ALLOW_EVENT() { return open("ALLOW_EVENT"); }
std::shared_ptr<platform::INamedEvent> CONNECT_EVENT() { return open("CONNECT_EVENT"); }
std::shared_ptr<platform::INamedEvent> USB_ALLOW_EVENT() { return open("USB_ALLOW_EVENT"); }
