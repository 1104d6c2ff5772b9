#pragma once

#include <memory>

#include "platform/named_events.h"

// The service's three named events: auto-reset, initially unsignalled, shared by name, so a
// handle taken in one place reaches a thread waiting on a handle taken in another. The process
// keeps each open from its first use until it ends, so a set with nobody waiting stays until
// the next wait. Null only when no platform is installed.
//
// "ALLOW_EVENT": set by the consent-answer commands, waited on by the worker's consent prompt.
// "CONNECT_EVENT": reset and set by the worker's handling of a LAN connection request.
// "USB_ALLOW_EVENT": opened at start-up; nothing sets or waits on it.
std::shared_ptr<platform::INamedEvent> ALLOW_EVENT();
std::shared_ptr<platform::INamedEvent> CONNECT_EVENT();
std::shared_ptr<platform::INamedEvent> USB_ALLOW_EVENT();
