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
    queue_.append(line);
    queue_.push_back('\n');
    // While lines keep coming the writer looks for them on its own; only one that sleeps for want
    // of lines is woken, so a busy logger costs its callers no wake-up per line.
    const bool wake = asleep_;
    asleep_ = false;
    lock.unlock();
    if (wake) queued_.notify_one();
}

void StderrDebugOutput::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) return;  // all written
            asleep_ = true;
            queued_.wait(lock, [this] { return !asleep_ || stopping_; });
            continue;
        }
        std::string batch;
        batch.swap(queue_);
        lock.unlock();
        room_.notify_all();
        writeAll(batch);
        lock.lock();
        // What comes meanwhile, and a little longer, goes with the next write.
        queued_.wait_for(lock, kGather, [this] { return stopping_ || queue_.size() >= kMaxQueued / 2; });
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
