#pragma once

#include <vector>

#include "platform/wlan.h"

// Connects the event bus to the WLAN service: while it lives, switching the Wi-Fi radio on or
// off publishes "WifiOpenEvent" or "WifiCloseEvent".
class EventRegister {
public:
    // Registers for WLAN notifications; a failure is logged and leaves the object inert.
    EventRegister();
    // Ends the registration; once it returns no notification is handled any more.
    ~EventRegister();
    EventRegister(const EventRegister&) = delete;
    EventRegister& operator=(const EventRegister&) = delete;

    // True when the notifications are registered. Without a WLAN service that answers, or without
    // a WLAN interface, at this moment there is nothing to register for: the service's upkeep calls
    // it again until it succeeds (a network service slow at boot, an adapter plugged in later).
    // A failure is logged when its reason differs from the last one's.
    bool addWlanEvent();

private:
    const char* lastFailure_ = nullptr;  // the reason of the last failure, logged already
    platform::IWlan::RegistrationId registration_ = 0;
    std::vector<platform::WlanInterfaceInfo> interfaces_;
};

// Handles one WLAN notification: the radio's operational-state changes publish the Wi-Fi events;
// everything else is ignored. context is unused.
void WlanNotificationCallback(const platform::WlanNotification& data, void* context);
