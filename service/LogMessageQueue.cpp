/*
 * A shared first-in, first-out queue of texts: push appends at the back, pop takes from the front,
 * under one mutex.
 */
#include "LogMessageQueue.h"

LogMessageQueue& LogMessageQueue::instance() {
    static LogMessageQueue queue;
    return queue;
}

void LogMessageQueue::push(std::string text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
}

bool LogMessageQueue::pop(std::string& out) {
    std::lock_guard lock(mutex_);
    if (texts_.empty()) return false;
    out = std::move(texts_.front());
    texts_.pop_front();
    return true;
}
