#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::networkmanager {

// One thread that runs tasks one at a time, in the order they were posted: the thread on which a
// backend calls its users back. Signal handlers on the bus's event thread only post here, so a
// callback that blocks (a caller that pairs with a phone and sleeps between attempts) never holds
// up the bus the other backends share. The queue is bounded.
class CallbackThread {
public:
    explicit CallbackThread(std::size_t capacity);
    ~CallbackThread();
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    // Queues task; false (task dropped) when the queue is full or the thread stopped.
    bool post(std::function<void()> task);
    // Whether the calling thread is this one.
    bool isCurrent() const;
    // Drops what waits and joins the thread after the task that runs. From the thread itself it
    // only marks the stop (the owner joins later).
    void stop();

private:
    void run();

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace platform::networkmanager
