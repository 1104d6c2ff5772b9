/*
 * One mutex guards the queue and stop flag through which post() and stop() steer the worker loop
 * in run().
 */
#include "CallbackThread.h"

namespace platform::networkmanager {

// thread_ is declared last, so the mutex, queue and flag exist before run() touches them.
CallbackThread::CallbackThread(std::size_t capacity) : capacity_(capacity), thread_([this] { run(); }) {}

CallbackThread::~CallbackThread() { stop(); }

bool CallbackThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

bool CallbackThread::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void CallbackThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    // A thread cannot join itself; joinable() lets a repeated stop() pass after the join.
    if (!isCurrent() && thread_.joinable()) thread_.join();
}

void CallbackThread::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with mutex_ released, so a task may itself call post() or stop().
        task();
    }
}

}  // namespace platform::networkmanager
