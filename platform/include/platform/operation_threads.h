#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

// The threads of operations that go on after the call that began them returned (a drop target
// still reading after the drop): at most a bound of them at once; finished ones are joined at the
// next start, the rest when the owner goes. Starts come from one thread at a time.
class OperationThreads {
public:
    explicit OperationThreads(std::size_t max) : max_(max) {}
    // Joins them all; the owner ends what they wait for first.
    ~OperationThreads() {
        std::list<std::unique_ptr<Operation>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(operations_);
        }
        for (auto& op : all) op->thread.join();
    }
    OperationThreads(const OperationThreads&) = delete;
    OperationThreads& operator=(const OperationThreads&) = delete;

    // Joins the finished ones; whether another may start now.
    bool hasRoom() {
        std::list<std::unique_ptr<Operation>> finished;
        std::size_t running = 0;
        {
            std::lock_guard lock(mutex_);
            for (auto it = operations_.begin(); it != operations_.end();) {
                if ((*it)->done) {
                    finished.push_back(std::move(*it));
                    it = operations_.erase(it);
                } else {
                    ++it;
                    ++running;
                }
            }
        }
        for (auto& op : finished) op->thread.join();
        return running < max_;
    }
    // Runs work on a thread of its own (the caller asked hasRoom first).
    void start(std::function<void()> work) {
        auto op = std::make_unique<Operation>();
        Operation* raw = op.get();
        std::lock_guard lock(mutex_);
        op->thread = std::thread([this, raw, work = std::move(work)] {
            work();
            std::lock_guard doneLock(mutex_);
            raw->done = true;
            idle_.notify_all();
        });
        operations_.push_back(std::move(op));
    }
    // Waits until none runs (false at the time-out).
    bool waitIdle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [this] {
            for (const auto& op : operations_) {
                if (!op->done) return false;
            }
            return true;
        });
    }

private:
    struct Operation {
        std::thread thread;
        bool done = false;  // under mutex_
    };

    const std::size_t max_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::list<std::unique_ptr<Operation>> operations_;
};

}  // namespace platform
