#pragma once

#include <vector>

#include "platform/wlan.h"

namespace osko {

// Opens the WLAN service's client and lists its interfaces, as the radio, adapter and Wi-Fi probes
// do before each question. A failure is said on standard output ("WlanOpenHandle failed with error:
// 1062"), not in the log, but once while it lasts: the probes run every few seconds, and a PC
// without the WLAN service would otherwise print the same lines several times a poll for as long as
// it runs. A call's failure is said when it starts, when its error changes and again once the call
// worked in between; a failure that comes and goes faster than that is held and counted by the
// log's repeat limiter (LogRepeats), which then says how often it came. False on a failure.
bool listWlanInterfacesOrSay(platform::IWlan& wlan, std::vector<platform::WlanInterfaceInfo>& out);

namespace testhooks {
// Forgets the failures said, as a freshly started process has none.
void resetWlanConsole();
}  // namespace testhooks

}  // namespace osko
