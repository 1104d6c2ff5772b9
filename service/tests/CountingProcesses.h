#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/processes.h"

// A line of a scripted process list: a process that runs the program file (which exists) under
// uid, the test's own account unless told.
inline platform::ProcessEntry runningProgram(std::uint32_t pid, const std::filesystem::path& program,
                                             std::uint32_t uid = static_cast<std::uint32_t>(::geteuid())) {
    platform::ProcessEntry e{pid, 1, program.filename().string()};
    e.uid = uid;
    e.effectiveUid = uid;
    e.exePath = program.string();
    e.exeFile = platform::fileKeyOf(program);
    return e;
}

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
        std::function<std::shared_ptr<platform::IChildProcess>(std::shared_ptr<platform::IChildProcess>)> wrap;
        {
            std::lock_guard lock(mutex);
            wrap = wrapChild;
        }
        return child && wrap ? wrap(std::move(child)) : child;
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
    // Every started child is handed out through wrap (a test watches what is done with it).
    void setWrapChild(std::function<std::shared_ptr<platform::IChildProcess>(std::shared_ptr<platform::IChildProcess>)> wrap) {
        std::lock_guard lock(mutex);
        wrapChild = std::move(wrap);
    }

    platform::IProcesses& real;
    std::atomic<int> starts{0};
    std::mutex mutex;
    std::optional<std::vector<platform::ProcessEntry>> list;
    std::function<void(const platform::ProcessStart&)> afterStart;
    std::function<std::shared_ptr<platform::IChildProcess>(std::shared_ptr<platform::IChildProcess>)> wrapChild;
};

// A started child whose waits are noted with the thread that waited.
struct WatchedChild final : platform::IChildProcess {
    explicit WatchedChild(std::shared_ptr<platform::IChildProcess> c) : child(std::move(c)) {}
    std::uint32_t pid() const override { return child->pid(); }
    std::optional<std::uint32_t> wait(std::chrono::milliseconds timeout) override {
        {
            std::lock_guard lock(mutex);
            waiters.push_back(std::this_thread::get_id());
        }
        return child->wait(timeout);
    }
    bool running() override { return child->running(); }
    bool terminate(std::uint32_t exitCode) override { return child->terminate(exitCode); }
    std::vector<std::thread::id> waitedOn() {
        std::lock_guard lock(mutex);
        return waiters;
    }

    std::shared_ptr<platform::IChildProcess> child;
    std::mutex mutex;
    std::vector<std::thread::id> waiters;
};
