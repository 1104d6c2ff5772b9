#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "EventNotify/IEventSubscriber.h"
#include "EventNotify/SubscriberThread.h"

// Brings the remembered phones' channels in line with the PC's account and network: a sign-out
// forgets every remembered phone (its channels closed), a sign-in marks them for a first-connect
// report, and a closed Wi-Fi or a changed network drops the WLAN channels (Bluetooth stays).
// Events are handled one at a time on the subscriber's own thread; one arriving meanwhile waits
// its turn (a name already waiting is merged into that run).
class PreConnectEventSubscriber : public IEventSubscriber {
public:
    PreConnectEventSubscriber();
    ~PreConnectEventSubscriber() override;
    PreConnectEventSubscriber(const PreConnectEventSubscriber&) = delete;
    PreConnectEventSubscriber& operator=(const PreConnectEventSubscriber&) = delete;

    void notify(const std::string& event) override;
    bool eventNotify(const std::string& event);
    bool isBusy() const { return busy_.load(); }
    bool waitIdle(std::chrono::milliseconds timeout) { return thread_.waitIdle(timeout); }
    void stop() { thread_.stop(); }

private:
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    SubscriberThread thread_;  // last: joined before the members above go
};
