/*
 * Gives each thread its own queue of messages and timers, found by thread id. A post holds the
 * table's lock just long enough to fetch the queue, then appends under the queue's own lock and
 * wakes the reader. Reads work on the calling thread's queue and take posted messages before due
 * timers. Posts to a thread fail until createQueue or setTimer has run on it.
 */
#include "ThreadMessages.h"

#include <algorithm>

#include "platform/process_info.h"

namespace platform {
namespace {
// A waiting thread re-checks its timers at least this often, so a clock that a test moves by hand
// is noticed without a post.
constexpr std::chrono::milliseconds kTimerRecheck{20};
}  // namespace

void ThreadMessages::createQueue() {
    std::lock_guard lock(mutex_);
    auto& q = queues_[currentThreadId()];
    if (!q) q = std::make_shared<Queue>();
}

void ThreadMessages::destroyQueue() {
    std::lock_guard lock(mutex_);
    queues_.erase(currentThreadId());
}

// The returned shared_ptr keeps the queue alive once mutex_ is released, so a post that overlaps
// destroyQueue still works on a live object.
std::shared_ptr<ThreadMessages::Queue> ThreadMessages::find(std::uint32_t threadId) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(threadId);
    return it == queues_.end() ? nullptr : it->second;
}

bool ThreadMessages::post(std::uint32_t threadId, const ThreadMessage& m) {
    auto q = find(threadId);
    if (!q) return false;
    {
        std::lock_guard lock(q->mutex);
        q->messages.push_back(m);
    }
    q->cv.notify_one();
    return true;
}

bool ThreadMessages::takeLocked(Queue& q, ThreadMessage& out) {
    if (!q.messages.empty()) {
        out = q.messages.front();
        q.messages.pop_front();
        return true;
    }
    // Timer messages come only when nothing else is queued, one per due timer.
    const std::int64_t now = nowMs_();
    for (auto& [id, t] : q.timers) {
        if (now >= t.dueMs) {
            // Counted from now, not from the old due time, so missed periods collapse into one
            // message: period 100, due at 1000, taken at 1350, is next due at 1450.
            t.dueMs = now + t.periodMs;
            out = ThreadMessage{kTimerMessage, id, 0};
            return true;
        }
    }
    return false;
}

bool ThreadMessages::get(ThreadMessage& out, std::chrono::milliseconds timeout) {
    auto q = find(currentThreadId());
    if (!q) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(q->mutex);
    while (true) {
        // Tried before the deadline is checked, so a zero timeout still delivers what is ready.
        if (takeLocked(*q, out)) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto wait = q->timers.empty() ? deadline - now : std::min<std::chrono::steady_clock::duration>(deadline - now, kTimerRecheck);
        q->cv.wait_for(lock, wait);
    }
}

bool ThreadMessages::peek(ThreadMessage& out) {
    auto q = find(currentThreadId());
    if (!q) return false;
    std::lock_guard lock(q->mutex);
    return takeLocked(*q, out);
}

bool ThreadMessages::setTimer(std::uint32_t timerId, std::int64_t periodMs) {
    if (periodMs <= 0) return false;
    // Keeps an existing queue; since only the thread itself removes its entry, the find below
    // cannot return null.
    createQueue();
    auto q = find(currentThreadId());
    std::lock_guard lock(q->mutex);
    q->timers[timerId] = Timer{periodMs, nowMs_() + periodMs};
    return true;
}

bool ThreadMessages::killTimer(std::uint32_t timerId) {
    auto q = find(currentThreadId());
    if (!q) return false;
    std::lock_guard lock(q->mutex);
    return q->timers.erase(timerId) > 0;
}

}  // namespace platform
