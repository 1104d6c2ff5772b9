/*
 * Runs a handler over a bounded queue of event names on one dedicated thread. post and stop change
 * the queue under mutex_ and wake run, which takes the names in order and calls the handler with
 * the lock released.
 */
#include "EventNotify/SubscriberThread.h"

#include <algorithm>
#include <exception>

#include "Utils/LogMacros.h"

SubscriberThread::SubscriberThread(Handler handler, std::size_t maxQueued, Repeats repeats)
    : handler_(std::move(handler)), maxQueued_(maxQueued), repeats_(repeats), thread_([this] { run(); }) {}

SubscriberThread::~SubscriberThread() { stop(); }

bool SubscriberThread::post(const std::string& event) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // Checked before the bound, so a repeat of a waiting name succeeds even when the queue is
        // full.
        if (repeats_ == Repeats::Merge && std::find(queue_.begin(), queue_.end(), event) != queue_.end()) return true;
        if (queue_.size() >= maxQueued_) return false;
        queue_.push_back(event);
    }
    wake_.notify_one();
    return true;
}

void SubscriberThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    // A handler may call stop itself: a thread cannot join itself, so the loop then ends once that
    // handler returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SubscriberThread::stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool SubscriberThread::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !running_; });
}

void SubscriberThread::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            idle_.notify_all();
            // Bounded, so that a lost wake-up costs at most one period.
            wake_.wait_for(lock, std::chrono::seconds(1));
            continue;
        }
        std::string event = std::move(queue_.front());
        // Taken out before it runs, so the same name posted during the run is queued again, even
        // with Merge, and gets its own run.
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        try {
            handler_(event);
        } catch (const std::exception& e) {
            OSKO_LOG(4, " handler of event %s failed: %s", event.c_str(), e.what());
        }
        lock.lock();
        running_ = false;
    }
    idle_.notify_all();
}
