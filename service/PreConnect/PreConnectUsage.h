#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "DeviceHandler/IFarawayDevice.h"

// The usage events of the remembered-device machinery that go out as UDP datagrams to the usage
// collector on this PC: one per reported pre-connect attempt and one for the first attempt after
// the service started or the account signed in.
namespace preconnectusage {

// The event object: {"pType":0,"eventID":...,"value":{...},"isDayReport":0,"createTime":ms}. The
// value describes the phone (the channel's record), the attempt and the PC's network state now.
// duration is left out of the first-attempt event.
nlohmann::json attemptEvent(const std::string& eventId, IFarawayDevice& channel, std::optional<int> duration,
                            bool result, const std::string& connectUniqueId, const std::string& connectSteps);

// Writes the event compactly, logs it with logFormat's head and sends it as one datagram; true when
// it was handed over.
bool send(const nlohmann::json& event, const char* logHead);

}  // namespace preconnectusage
