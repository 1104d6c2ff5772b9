#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PreConnect/PreConnectLog.h"

// Keeps the last phone message handed to it, for one connect flow that waits for the phone's answer.
// A subscriber made with a filter keeps only the messages the filter accepts (the answer it waits
// for); the others pass it by.
class MsgSubscriber {
public:
    using Filter = std::function<bool(const std::string& message)>;

    MsgSubscriber() = default;
    explicit MsgSubscriber(Filter accepts) : accepts_(std::move(accepts)) {}
    MsgSubscriber(const MsgSubscriber&) = delete;
    MsgSubscriber& operator=(const MsgSubscriber&) = delete;

    // Stores the text as the last message and marks that one arrived (unless the filter refuses it).
    void update(const std::string& message);
    bool hasMsg() const;
    // The last message; empty when none arrived. The mark stays set.
    std::string getMsg() const;
    // Waits up to timeout for a message (one that arrived before counts); true when there is one.
    bool waitMsg(std::chrono::milliseconds timeout) const;

private:
    const Filter accepts_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::string message_;
    bool hasMessage_ = false;
};

// Hands the raw texts a phone sends over an open pre-connect channel to the subscribers waiting at
// that moment. Nothing is queued: a message published while nobody listens is dropped. The
// publisher does not own its subscribers; a subscriber must be removed before it is destroyed, and
// once a removal has returned no notification touches it.
class MsgPublisher {
public:
    MsgPublisher() = default;
    MsgPublisher(const MsgPublisher&) = delete;
    MsgPublisher& operator=(const MsgPublisher&) = delete;

    void addSubscriber(MsgSubscriber* subscriber);
    // Removes every entry of this subscriber.
    void removeSubscriber(MsgSubscriber* subscriber);
    void removeAllSubscribers();
    // Logs the message (with the account and open ids masked, shortened, a few a second at most)
    // and updates each subscriber in the order they were added.
    void notifySubscribers(const std::string& message);
    std::size_t subscriberCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<MsgSubscriber*> subscribers_;
    // A phone that floods its channel gets a few of its messages logged a second, each shortened.
    preconnectlog::LineBudget logLines_;
};
