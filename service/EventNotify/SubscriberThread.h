#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The thread on which one event subscriber handles its events, off the publisher's thread. Events
// that arrive while an earlier one is still queued wait their turn in a short queue; beyond its
// bound they are dropped, so a burst of events cannot pile up work. The thread is joined when the
// object goes, so it never outlives the subscriber that owns it: make it the subscriber's last member.
class SubscriberThread {
public:
    using Handler = std::function<void(const std::string&)>;
    static constexpr std::size_t kDefaultMaxQueued = 16;

    // How a post of an event that is already queued (not yet running) is taken.
    enum class Repeats { Queue, Merge };

    explicit SubscriberThread(Handler handler, std::size_t maxQueued = kDefaultMaxQueued,
                              Repeats repeats = Repeats::Queue);
    ~SubscriberThread();
    SubscriberThread(const SubscriberThread&) = delete;
    SubscriberThread& operator=(const SubscriberThread&) = delete;

    // Queues one event for the handler; false when it was dropped (queue full, or stopped). With
    // Repeats::Merge an event already waiting is not queued again (true): one run serves both.
    bool post(const std::string& event);
    // Drops what is queued, waits for a running handler to return and joins the thread. Later
    // posts are dropped.
    void stop();
    // True once stop has begun.
    bool stopped() const;
    // Waits until nothing is queued or running; false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    void run();

    const Handler handler_;
    const std::size_t maxQueued_;
    const Repeats repeats_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above is set up
};
