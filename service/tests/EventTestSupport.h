#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "EventNotify/EventPublisher.h"

// Records every event it is handed, on the publisher's thread.
class RecordingSubscriber : public IEventSubscriber {
public:
    void notify(const std::string& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Registers a subscriber with the process-wide publisher for one scope.
class ScopedSubscription {
public:
    explicit ScopedSubscription(IEventSubscriber& s) : s_(s) { EventPublisher::getInstance().addSubscriber(&s_); }
    ~ScopedSubscription() { EventPublisher::getInstance().removeSubscriber(&s_); }
    ScopedSubscription(const ScopedSubscription&) = delete;
    ScopedSubscription& operator=(const ScopedSubscription&) = delete;

private:
    IEventSubscriber& s_;
};
