/*
 * Adjusts the remembered phones to account and network events, one event at a time on its own
 * thread. The event carries only a name, so the stored account and the manager's device list
 * supply the rest.
 */
#include "EventNotify/PreConnectEventSubscriber.h"

#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"

PreConnectEventSubscriber::PreConnectEventSubscriber()
    : thread_([this](const std::string& e) { eventNotify(e); }, SubscriberThread::kDefaultMaxQueued,
              SubscriberThread::Repeats::Merge) {}

PreConnectEventSubscriber::~PreConnectEventSubscriber() { thread_.stop(); }

void PreConnectEventSubscriber::notify(const std::string& event) {
    if (!thread_.post(event)) OSKO_LOG(2, " PreConnectEventSubscriber dropped %s (queue full or stopped)", event.c_str());
}

bool PreConnectEventSubscriber::eventNotify(const std::string& event) {
    std::lock_guard lock(mutex_);
    busy_ = true;
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    OSKO_LOG(2, " Recv eventNotify is %s\n", event.c_str());
    if (event == "AccountChangeEvent") {
        // The account record must hold the new state before the event is handled: an empty openId
        // means a sign-out, while a filled one covers a sign-in as well as a switch between
        // accounts.
        if (DatabaseContent::getInstance()->snapshot().openId.empty()) {
            // Every phone leaves the map; an attempt under way is waited for and both channels close.
            manager->signOut();
        } else {
            for (const auto& device : manager->getFarawayDevices()) device->setFirstConnect(true);
        }
    } else if (event == "WifiCloseEvent" || event == "NetworkChangeEvent") {
        for (const auto& device : manager->getFarawayDevices()) {
            // Phones without a WLAN channel are passed over.
            if (device->isWlanConnected()) device->disconnect(EConnectType::WLAN);
        }
    }
    busy_ = false;
    return true;
}
