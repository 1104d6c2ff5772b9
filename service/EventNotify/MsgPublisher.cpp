/*
 * Passes a phone's message, on the publishing thread, to the registered subscribers; each keeps
 * the last one it accepts and wakes its waiters. The publisher's lock is held while a subscriber's
 * filter and update run, so neither may add or remove subscribers, which would deadlock.
 */
#include "EventNotify/MsgPublisher.h"

#include <algorithm>

#include "PreConnect/PreConnectLog.h"
#include "Utils/LogMacros.h"

void MsgSubscriber::update(const std::string& message) {
    if (accepts_ && !accepts_(message)) return;
    {
        std::lock_guard lock(mutex_);
        // A later message replaces an unread one: after "A" and then "B" getMsg returns "B".
        message_ = message;
        hasMessage_ = true;
    }
    arrived_.notify_all();
}

bool MsgSubscriber::hasMsg() const {
    std::lock_guard lock(mutex_);
    return hasMessage_;
}

std::string MsgSubscriber::getMsg() const {
    std::lock_guard lock(mutex_);
    return message_;
}

bool MsgSubscriber::waitMsg(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is checked before sleeping and after each wake-up, so a spurious one does not
    // end the wait early.
    return arrived_.wait_for(lock, timeout, [this] { return hasMessage_; });
}

void MsgPublisher::addSubscriber(MsgSubscriber* subscriber) {
    if (!subscriber) return;
    std::lock_guard lock(mutex_);
    subscribers_.push_back(subscriber);
}

void MsgPublisher::removeSubscriber(MsgSubscriber* subscriber) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
}

void MsgPublisher::removeAllSubscribers() {
    std::lock_guard lock(mutex_);
    subscribers_.clear();
}

void MsgPublisher::notifySubscribers(const std::string& message) {
    std::size_t heldBack = 0;
    if (logLines_.take(heldBack)) {
        if (heldBack > 0) OSKO_LOG(2, "notifySubscribers: %zu messages not logged", heldBack);
        OSKO_LOG(2, "notifySubscribers msg is: %s", preconnectlog::excerpt(message).c_str());
    }
    // Held for the whole walk: a subscriber removed meanwhile is never updated after its removal.
    std::lock_guard lock(mutex_);
    for (MsgSubscriber* s : subscribers_) s->update(message);
}

std::size_t MsgPublisher::subscriberCount() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}
