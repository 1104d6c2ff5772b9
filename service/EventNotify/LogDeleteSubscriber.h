#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "EventNotify/IEventSubscriber.h"
#include "EventNotify/SubscriberThread.h"

// Deletes the service's old log files whenever a user logs on or unlocks a session ("LogOnEvent").
class LogDeleteSubscriber : public IEventSubscriber {
public:
    LogDeleteSubscriber();
    ~LogDeleteSubscriber() override;

    // Drops the event while a pass runs, else hands it to the subscriber's thread.
    void notify(const std::string& event) override;
    // One handling: for "LogOnEvent" a clean-up pass over the three kinds of log file.
    void eventNotify(const std::string& event);

    bool isBusy() const { return busy_.load(); }
    // Waits until no event is queued or being handled; false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout) { return thread_.waitIdle(timeout); }

private:
    std::atomic<bool> busy_{false};
    std::mutex mutex_;
    SubscriberThread thread_;  // last: joined before the members above go
};
