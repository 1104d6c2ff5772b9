/*
 * Runs posted functions one at a time, in posting order, on the world's own thread; one mutex
 * guards the queue and its flags.
 */
#include "platform/sim_world.h"

namespace platform::sim {

SimWorld::SimWorld() : thread_([this] { run(); }) {}

SimWorld::~SimWorld() {
    // Joins the phones' threads first, as they use this world while they play.
    scriptedPhones_.stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SimWorld::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

bool SimWorld::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void SimWorld::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping and nothing left
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // Unlocked so that fn can post more work; busy_ keeps drain waiting while the queue is
        // empty.
        lock.unlock();
        fn();
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace platform::sim
