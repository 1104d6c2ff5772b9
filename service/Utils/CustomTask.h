#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Runs one fixed task off the caller's thread when asked, no sooner than a given delay after its
// previous start, and merges the requests that arrive before a run begins. Runs never overlap:
// they take turns on the runner's own thread, which is joined when the runner goes.
class CustomTask {
public:
    struct ControlPrams {
        std::int64_t lastRunMs = 0;  // steady clock, when the task was last started
        std::int32_t delayMs = 0;    // least time between two starts
        std::function<void()> task;
        std::atomic<bool> scheduled{false};  // a request waits for its run to begin
    };

    CustomTask(std::int32_t delayMs, std::function<void()> task);
    // A request still waiting is dropped; a running task is waited for.
    ~CustomTask();
    CustomTask(const CustomTask&) = delete;
    CustomTask& operator=(const CustomTask&) = delete;

    // Asks for a run; does nothing while an earlier request still waits for its run to begin.
    void post();

private:
    void loop();
    // One run: waits out the rest of the delay, stamps the start and calls the task.
    void run();

    std::shared_ptr<ControlPrams> params_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above is set up
};
