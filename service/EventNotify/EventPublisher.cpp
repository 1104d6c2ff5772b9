#include "EventNotify/EventPublisher.h"

#include <algorithm>
#include <mutex>

#include "Utils/LogMacros.h"

EventPublisher& EventPublisher::getInstance() {
    // Never freed, so that a thread still publishing during process exit finds it intact.
    static auto* instance = new EventPublisher();
    return *instance;
}

void EventPublisher::addSubscriber(IEventSubscriber* subscriber) {
    if (!subscriber) return;
    std::unique_lock lock(mutex_);
    subscribers_.push_back(subscriber);
}

void EventPublisher::removeSubscriber(IEventSubscriber* subscriber) {
    std::unique_lock lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscriber), subscribers_.end());
}

void EventPublisher::notifySubscribers(const std::string& event) {
    OSKO_LOG(2, " notifySubscribers event is: %s", event.c_str());
    std::shared_lock lock(mutex_);
    for (IEventSubscriber* s : subscribers_) s->notify(event);
}
