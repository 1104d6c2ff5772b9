#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::dbus {

// One thread that runs tasks one at a time, in the order they were posted: a backend's own thread.
// The bus's event thread only reads what a daemon sent and posts here, so whatever the backend
// does with it (a call to the daemon, a lock its users hold, a callback that blocks) never holds
// up the bus the other backends share. The queue is bounded: a droppable task (an advertisement
// heard again) is refused once `capacity` tasks wait, any other once twice as many do.
class CallbackThread {
public:
    explicit CallbackThread(std::size_t capacity);
    ~CallbackThread();
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    // Queues task; false (task dropped and counted) when the queue is full or the thread stopped.
    bool post(std::function<void()> task, bool droppable = false);
    // Whether the calling thread is this one.
    bool isCurrent() const;
    // Drops what waits and joins the thread after the task that runs. From the thread itself it
    // only marks the stop (the owner joins later).
    void stop();
    // Tasks refused because the queue was full.
    std::uint64_t dropped() const;

private:
    void run();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;
    std::thread thread_;
};

// Reads a daemon again after a read that failed while the daemon owns its name (slow at the
// machine's start, or hung): a thread of its own runs `read` when its time comes, the pause
// doubled after each failure up to the longest. Bounded in time between tries, ended by stop()
// (the service's stop, the backend's end): no read is planned or run after stop() returned.
class ReadAgain {
public:
    ReadAgain(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::function<void()> read);
    ~ReadAgain();
    ReadAgain(const ReadAgain&) = delete;
    ReadAgain& operator=(const ReadAgain&) = delete;

    // A read failed: plans the next one; the pause until it, or nullopt once stopped.
    std::optional<std::chrono::milliseconds> failed();
    // A read succeeded, or the daemon came or went: nothing is planned, the pause starts over.
    void reset();
    // Ends the thread (joins it, unless called from it). Idempotent.
    void stop();

private:
    void run();

    const std::chrono::milliseconds first_;
    const std::chrono::milliseconds longest_;
    const std::function<void()> read_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    std::chrono::milliseconds pause_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace platform::dbus
