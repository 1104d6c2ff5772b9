#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformHost.h"

namespace platform::testing {

// Every account's to read and enter, only its owner's to write (0755), as a build's or a system's
// folders and programs are.
inline constexpr std::filesystem::perms kOpen =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

// A folder under the system temp folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class CapturingDebugOutput final : public IDebugOutput {
public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class CapturingEventLog final : public IEventLog {
public:
    void reportInfo(const std::string& source, const std::string& text) override;
    std::vector<std::string> texts() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A clock the test moves by hand.
class ManualClock final : public IClock {
public:
    std::int64_t steadyNowMs() const override { return steadyMs_.load(); }
    std::chrono::system_clock::time_point wallNow() const override;
    void advanceMs(std::int64_t ms) { steadyMs_ += ms; wallOffsetMs_ += ms; }
    // A sleep on this clock moves it on at once (and lets other threads run).
    void sleepFor(std::chrono::milliseconds d) override {
        advanceMs(d.count());
        std::this_thread::yield();
    }
    void setWall(std::chrono::system_clock::time_point t);

private:
    std::atomic<std::int64_t> steadyMs_{1000000};
    std::atomic<std::int64_t> wallOffsetMs_{0};
    std::atomic<std::int64_t> wallBaseMs_{-1};
};

// A platform over a fresh temporary state folder with the debug output captured; installed on
// construction and removed on destruction.
class TestPlatform {
public:
    TestPlatform();
    explicit TestPlatform(const std::function<void(PlatformHost&)>& customise);
    // settings adjusts the run's settings before the host is built. By default a test platform
    // reports none of this machine's real network adapters (HARBO_ADAPTERS=none) and none of its USB
    // devices (HARBO_USB=none).
    TestPlatform(const std::function<void(PlatformHost&)>& customise, const std::function<void(Settings&)>& settings);
    ~TestPlatform();

    const std::filesystem::path& stateDir() const { return dir_.path(); }
    Platform& platform() { return *platform_; }
    PlatformHost& host() { return *host_; }
    CapturingDebugOutput& debugOutput() { return debug_; }
    CapturingEventLog& eventLog() { return eventLog_; }

private:
    TempDir dir_;
    CapturingDebugOutput debug_;
    CapturingEventLog eventLog_;
    std::unique_ptr<PlatformHost> host_;
    Platform* platform_ = nullptr;
};

// Polls pred every few milliseconds until it holds or the time-out passes.
// The name of the account this process runs under.
std::string ownAccountName();

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the thread tid of this process (its gettid()) waits now in a system call that waits on a
// descriptor: a receive, a read, poll or select. A test that wakes a thread out of such a wait, or
// gives it what it waits for, first waits for this (waitUntil) rather than sleeping.
bool waitsOnADescriptor(pid_t tid);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// How often needle occurs in text (overlapping occurrences count).
std::size_t countOf(const std::string& text, const std::string& needle);
// What lies below a folder, a line an entry (its path, owner, mode and size; links not followed):
// the same before and after, nothing was written there.
std::string folderListing(const std::filesystem::path& folder);

// A folder at path (made with its parents where missing) given to the account owner and its group
// (owner's own id when none is given), with the mode perms; throws when it cannot be given (the
// tests of other accounts' folders run as root).
std::filesystem::path folderOf(const std::filesystem::path& path, std::uint32_t owner, std::filesystem::perms perms);
std::filesystem::path folderOf(const std::filesystem::path& path, std::uint32_t owner, std::uint32_t group,
                               std::filesystem::perms perms);
// A link at `at` to `to`, of the account owner; throws when it cannot be given.
std::filesystem::path linkOf(const std::filesystem::path& to, const std::filesystem::path& at, std::uint32_t owner);

// An ELF program at `file` (a copy of `from`, by default the system's `true`, mode 0755, in place
// of what was there, its folders made where missing) whose run path is `runPath` (as the linker
// writes it: "$ORIGIN/../lib:/opt/x") and that needs the libraries `needed` besides its own, made
// with patchelf. Throws when it cannot be made.
std::filesystem::path programLoading(const std::filesystem::path& file, const std::string& runPath,
                                     const std::vector<std::string>& needed = {},
                                     const std::filesystem::path& from = "/usr/bin/true");

// Today's daily log file of the service under an app-data folder, e.g. "ConnService_2026-12-12.log".
std::filesystem::path todaysServiceLog(const std::filesystem::path& appData, const std::string& prefix = "ConnService_");

}  // namespace platform::testing
