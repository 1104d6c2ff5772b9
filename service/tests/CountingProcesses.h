#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/processes.h"

// The machine's processes with the starts counted and, when a test sets one, a scripted list
// (and a step run right after each start that succeeded).
struct CountingProcesses final : platform::IProcesses {
    explicit CountingProcesses(platform::IProcesses& r) : real(r) {}
    std::shared_ptr<platform::IChildProcess> start(const platform::ProcessStart& what, std::uint32_t& error) override {
        ++starts;
        auto child = real.start(what, error);
        std::function<void(const platform::ProcessStart&)> after;
        {
            std::lock_guard lock(mutex);
            after = afterStart;
        }
        if (child && after) after(what);
        return child;
    }
    bool snapshot(std::vector<platform::ProcessEntry>& out, std::uint32_t& error) override {
        {
            std::lock_guard lock(mutex);
            if (list) {
                out = *list;
                return true;
            }
        }
        return real.snapshot(out, error);
    }
    bool terminateTree(std::uint32_t pid, std::uint32_t& error) override { return real.terminateTree(pid, error); }
    void setList(std::vector<platform::ProcessEntry> l) {
        std::lock_guard lock(mutex);
        list = std::move(l);
    }
    void setAfterStart(std::function<void(const platform::ProcessStart&)> step) {
        std::lock_guard lock(mutex);
        afterStart = std::move(step);
    }

    platform::IProcesses& real;
    std::atomic<int> starts{0};
    std::mutex mutex;
    std::optional<std::vector<platform::ProcessEntry>> list;
    std::function<void(const platform::ProcessStart&)> afterStart;
};
