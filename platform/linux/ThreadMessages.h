/*
 * Declares per-thread message queues with periodic timers, where threads post to each other by id
 * and each reads its own queue. One lock guards the table of queues and a second one, inside each
 * queue, guards its contents, so a reader waiting on one queue does not hold up the others.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <functional>

#include "platform/thread_messages.h"

namespace platform {

class ThreadMessages final : public IThreadMessages {
public:
    // nowMs: the steady clock in milliseconds that timers follow.
    explicit ThreadMessages(std::function<std::int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

    void createQueue() override;
    void destroyQueue() override;
    bool post(std::uint32_t threadId, const ThreadMessage& m) override;
    bool get(ThreadMessage& out, std::chrono::milliseconds timeout) override;
    bool peek(ThreadMessage& out) override;
    bool setTimer(std::uint32_t timerId, std::int64_t periodMs) override;
    bool killTimer(std::uint32_t timerId) override;

private:
    struct Timer {
        std::int64_t periodMs;
        // A time on the nowMs_ clock, not a remaining delay.
        std::int64_t dueMs;
    };
    struct Queue {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<ThreadMessage> messages;
        std::map<std::uint32_t, Timer> timers;
    };
    std::shared_ptr<Queue> find(std::uint32_t threadId);
    // The caller must hold q.mutex.
    bool takeLocked(Queue& q, ThreadMessage& out);

    std::function<std::int64_t()> nowMs_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Queue>> queues_;
};

}  // namespace platform
