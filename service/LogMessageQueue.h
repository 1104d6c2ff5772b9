#pragma once

#include <deque>
#include <mutex>
#include <string>

// Texts waiting for the Application event log; the main loop takes one per turn, oldest first.
class LogMessageQueue {
public:
    static LogMessageQueue& instance();

    void push(std::string text);
    // Moves the oldest text into out and returns true; false and out untouched when empty.
    bool pop(std::string& out);

private:
    std::mutex mutex_;
    std::deque<std::string> texts_;
};
