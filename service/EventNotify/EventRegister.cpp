#include "EventNotify/EventRegister.h"

#include "EventNotify/EventPublisher.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

EventRegister::EventRegister() { addWlanEvent(); }

EventRegister::~EventRegister() {
    if (registration_ == 0) return;
    if (!platform::current().wlan.unregisterNotification(registration_)) {
        OSKO_LOG(2, " Failed to unregister WLAN notification.");
        return;
    }
    registration_ = 0;
    interfaces_.clear();
}

bool EventRegister::addWlanEvent() {
    if (registration_ != 0) return true;
    platform::IWlan& wlan = platform::current().wlan;
    std::vector<platform::WlanInterfaceInfo> interfaces;
    const char* failure = nullptr;
    if (!wlan.enumInterfaces(interfaces)) {
        failure = " Failed to enumerate WLAN interfaces.";
    } else if (interfaces.empty()) {
        failure = " No WLAN interface found.";
    } else {
        const auto id = wlan.registerNotification(
            platform::kWlanSourceAll, [](const platform::WlanNotification& n) { WlanNotificationCallback(n, nullptr); });
        if (id == 0) {
            failure = " Failed to register WLAN notification.";
        } else {
            registration_ = id;
            interfaces_ = std::move(interfaces);
        }
    }
    // Tried again at every upkeep turn: the same reason is logged once, not every few seconds.
    if (failure && failure != lastFailure_) OSKO_LOG(2, "%s", failure);
    lastFailure_ = failure;
    return failure == nullptr;
}

void WlanNotificationCallback(const platform::WlanNotification& data, void* /*context*/) {
    if (data.source != platform::kWlanSourceAcm || data.code != platform::kWlanAcmOperationalStateChange) return;
    // A notification too short to carry the state says nothing.
    if (!data.firstData) return;
    if (*data.firstData == platform::kWlanRadioStateOn) {
        OSKO_LOG(2, " WiFi is turned on.");
        EventPublisher::getInstance().notifySubscribers("WifiOpenEvent");
    } else if (*data.firstData == platform::kWlanRadioStateOff) {
        OSKO_LOG(2, " WiFi is turned off.");
        EventPublisher::getInstance().notifySubscribers("WifiCloseEvent");
    }
}
