/*
 * Runs two kinds of worker thread: a bounded task queue, and a timer that repeats a failed read
 * with growing pauses. Both keep their state under one mutex, release it while foreign code runs,
 * so that this code may call back into the object, and end through stop(), which their destructors
 * call.
 */
#include "CallbackThread.h"

#include <algorithm>

namespace platform::dbus {

// thread_ is the last member declared, so the mutex, queue and flags exist before run() touches
// them.
CallbackThread::CallbackThread(std::size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}

CallbackThread::~CallbackThread() { stop(); }

bool CallbackThread::post(std::function<void()> task, bool droppable) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // With a capacity of 100, droppable tasks are refused from 100 waiting and others from
        // 200, which leaves room for those that matter when repeats flood the queue.
        if (queue_.size() >= (droppable ? capacity_ : 2 * capacity_)) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

bool CallbackThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

std::uint64_t CallbackThread::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void CallbackThread::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    // What never ran goes here, outside the lock (a task may hold what locks on release).
    dropped.clear();
    // A thread cannot join itself, so a stop from within a task leaves the join to a later call.
    if (!isCurrent() && thread_.joinable()) thread_.join();
}

void CallbackThread::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping wins over waiting tasks: none is started once the flag is seen.
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

// ---- ReadAgain ----

ReadAgain::ReadAgain(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::function<void()> read)
    : first_(first), longest_(std::max(first, longest)), read_(std::move(read)), pause_(first) {
    thread_ = std::thread([this] { run(); });
}

ReadAgain::~ReadAgain() { stop(); }

std::optional<std::chrono::milliseconds> ReadAgain::failed() {
    std::chrono::milliseconds pause;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::nullopt;
        pause = pause_;
        // The pause doubles for the next failure: with 1 s first and 5 s longest the pauses are 1,
        // 2, 4, 5, 5 s.
        pause_ = std::min(pause_ * 2, longest_);
        due_ = std::chrono::steady_clock::now() + pause;
    }
    wake_.notify_all();
    return pause;
}

void ReadAgain::reset() {
    std::lock_guard lock(mutex_);
    due_.reset();
    pause_ = first_;
}

void ReadAgain::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        due_.reset();
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ReadAgain::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (due_ && std::chrono::steady_clock::now() >= *due_) {
            // Cleared before the read, so that a failed() called from inside read_ plans a new
            // time that is not wiped afterwards.
            due_.reset();
            lock.unlock();
            read_();
            lock.lock();
            continue;
        }
        if (due_) {
            // Waking proves nothing by itself: the loop checks stopped_ and due_ again, which also
            // covers a time moved or cancelled during the wait.
            wake_.wait_until(lock, *due_);
        } else {
            wake_.wait(lock);
        }
    }
}

}  // namespace platform::dbus
