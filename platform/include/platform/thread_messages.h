#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Per-thread message queues and thread timers: a thread owns one queue, other threads post to it
// by thread id, and a thread timer adds a timer message to its owner's queue each period.
struct ThreadMessage {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

constexpr std::uint32_t kQuitMessage = 0x0012;   // ends a message loop
constexpr std::uint32_t kTimerMessage = 0x0113;  // wParam holds the timer id

class IThreadMessages {
public:
    virtual ~IThreadMessages() = default;
    // Gives the calling thread its queue (a no-op when it has one). A thread must do this before
    // others can post to it.
    virtual void createQueue() = 0;
    // Removes the calling thread's queue and timers; posts to it fail afterwards.
    virtual void destroyQueue() = 0;
    // Appends a message to the queue of thread threadId; false when that thread has no queue.
    virtual bool post(std::uint32_t threadId, const ThreadMessage& m) = 0;
    // Takes the next message of the calling thread's queue, waiting up to timeout; false on time-out
    // or when the calling thread has no queue. A due timer yields a timer message.
    virtual bool get(ThreadMessage& out, std::chrono::milliseconds timeout) = 0;
    // Takes one message if there is one, without waiting.
    virtual bool peek(ThreadMessage& out) = 0;
    // Starts (or restarts) a periodic timer of the calling thread; its first message comes one
    // period from now. Timers run on the platform clock.
    virtual bool setTimer(std::uint32_t timerId, std::int64_t periodMs) = 0;
    virtual bool killTimer(std::uint32_t timerId) = 0;
};

}  // namespace platform
