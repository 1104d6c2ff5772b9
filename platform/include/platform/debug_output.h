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
    // For an end of the process that runs no destructors (_Exit, a crash signal's handler): writes
    // what the channel still holds, waiting at most `limit` however the output fares. It takes no
    // blocking lock and allocates nothing, so a signal handler may call it. An output that holds
    // nothing back has nothing to do.
    virtual void flushForExit(std::chrono::milliseconds limit) noexcept { (void)limit; }
};

// How long an exit without destructors waits for the installed debug output to take what it holds.
inline constexpr std::chrono::milliseconds kExitFlushLimit{1000};

// flushForExit of the installed platform's debug output, bounded by kExitFlushLimit; nothing when no
// platform is installed. The exits that skip destructors call it first, so that the lines that say
// why the process ends reach the console or the journal.
void flushDebugOutputForExit() noexcept;

// Writes each line to standard error (the console run; the journal under the service manager).
// A caller only queues its line: a thread of its own writes what has queued up meanwhile, whole
// lines, with one write, so that the many threads that log neither wait for the writes nor for
// each other's. While lines keep coming the writer gathers them for kGather and writes them
// together; a line reaches standard error within about kGather. Lines queue up to kMaxQueued
// bytes; beyond that a caller waits for room. After flushForExit every line is written at once
// by its caller, unqueued.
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
    // Lets the writer finish the batch it is writing, then writes the rest itself, in order; each
    // write waits only as long as the limit leaves (poll, at most a pipe's atomic size a write), so
    // a standard error nobody reads, or a writer stuck on it, costs the limit and no more.
    void flushForExit(std::chrono::milliseconds limit) noexcept override;

private:
    void run();
    void writeAll(const std::string& bytes) const;

    const int fd_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable room_;
    std::string queue_;
    bool asleep_ = false;  // the writer waits until a line comes
    bool writing_ = false;  // the writer writes a batch it took from the queue
    bool stopping_ = false;
    std::thread writer_;  // started with the first line
};

}  // namespace platform
