#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// The debugger output channel: every line the main log writer composes goes here, whatever its level.
class IDebugOutput {
public:
    virtual ~IDebugOutput() = default;
    virtual void write(std::string_view line) = 0;
};

// Writes each line to standard error (the console run; the journal under the service manager).
// A caller only queues its line: a thread of its own writes what has queued up meanwhile, whole
// lines, with one write, so that the many threads that log neither wait for the writes nor for
// each other's. While lines keep coming the writer gathers them for kGather and writes them
// together; a line reaches standard error within about kGather. Lines queue up to kMaxQueued
// bytes; beyond that a caller waits for room.
class StderrDebugOutput final : public IDebugOutput {
public:
    static constexpr std::size_t kMaxQueued = 1 << 20;
    static constexpr std::chrono::milliseconds kGather{10};

    explicit StderrDebugOutput(int fd = 2);
    // Writes what is queued, then ends the writer.
    ~StderrDebugOutput() override;
    StderrDebugOutput(const StderrDebugOutput&) = delete;
    StderrDebugOutput& operator=(const StderrDebugOutput&) = delete;

    void write(std::string_view line) override;

private:
    void run();
    void writeAll(const std::string& bytes) const;

    const int fd_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable room_;
    std::string queue_;
    bool asleep_ = false;  // the writer waits until a line comes
    bool stopping_ = false;
    std::thread writer_;  // started with the first line
};

}  // namespace platform
