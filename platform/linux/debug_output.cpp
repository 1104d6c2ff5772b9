#include "platform/debug_output.h"

#include <unistd.h>

#include <system_error>

namespace platform {

StderrDebugOutput::StderrDebugOutput(int fd) : fd_(fd) {}

StderrDebugOutput::~StderrDebugOutput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    room_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void StderrDebugOutput::write(std::string_view line) {
    std::unique_lock lock(mutex_);
    if (!writer_.joinable() && !stopping_) {
        try {
            writer_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: written here, as it comes.
        }
    }
    if (!writer_.joinable() || stopping_) {
        lock.unlock();
        std::string bytes(line);
        bytes.push_back('\n');
        writeAll(bytes);
        return;
    }
    room_.wait(lock, [this] { return queue_.size() < kMaxQueued || stopping_; });
    const bool wake = queue_.empty();
    queue_.append(line);
    queue_.push_back('\n');
    lock.unlock();
    // The writer sleeps only with nothing queued.
    if (wake) queued_.notify_one();
}

void StderrDebugOutput::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;  // stopping, all written
        std::string batch;
        batch.swap(queue_);
        lock.unlock();
        room_.notify_all();
        writeAll(batch);
        lock.lock();
    }
}

void StderrDebugOutput::writeAll(const std::string& bytes) const {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform
