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

    // True when the notifications are registered. Without a WLAN interface at this moment there
    // is nothing to register for, and none is registered later either.
    bool addWlanEvent();

private:
    platform::IWlan::RegistrationId registration_ = 0;
    std::vector<platform::WlanInterfaceInfo> interfaces_;
};

// Handles one WLAN notification: the radio's operational-state changes publish the Wi-Fi events;
// everything else is ignored. context is unused.
void WlanNotificationCallback(const platform::WlanNotification& data, void* context);
