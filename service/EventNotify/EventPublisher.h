#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

#include "EventNotify/IEventSubscriber.h"

// The in-process event bus: hands each published event name to every subscriber, in
// registration order, on the publisher's thread. Subscribers do their work on threads of their own.
class EventPublisher {
public:
    static EventPublisher& getInstance();

    // Appends a subscriber; the publisher does not own it.
    void addSubscriber(IEventSubscriber* subscriber);
    // Takes a subscriber off the list. When it returns no publication still hands it an event, so
    // the subscriber may then go. The service's subscribers live for the process and are never removed.
    void removeSubscriber(IEventSubscriber* subscriber);
    void notifySubscribers(const std::string& event);

private:
    EventPublisher() = default;

    // Publications share the lock; changes to the list wait for them.
    std::shared_mutex mutex_;
    std::vector<IEventSubscriber*> subscribers_;
};
