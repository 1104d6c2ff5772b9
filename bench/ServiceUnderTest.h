#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ChildProcess.h"
#include "TestPlatform.h"

// The built harboService started as a console run in a temporary state folder, with the PC suite's
// data folder in the emulated registry (so its log lands there) and the command server on an
// ephemeral port of 127.0.0.1, read back from the log line "http server listening on 127.0.0.1:PORT".
class ServiceUnderTest {
public:
    ServiceUnderTest();
    ~ServiceUnderTest();  // SIGTERM, then SIGKILL if it does not end
    ServiceUnderTest(const ServiceUnderTest&) = delete;
    ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

    // Seeds the state folder, starts the service and waits for its command port; false (with a
    // reason in error()) when any step fails.
    // extraEnv: more of the service's environment (DBUS_SYSTEM_BUS_ADDRESS, say).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30),
               const std::map<std::string, std::string>& extraEnv = {});
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    std::uint16_t port() const { return port_; }
    // From the service's process start to its listening line in the log (seen at a 10 ms poll).
    std::chrono::nanoseconds listeningAfter() const { return listeningAfter_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& stateDir() const { return state_.path(); }
    // The service's log file of today.
    std::filesystem::path logFile() const;
    // Sends sig and waits at most bound for the service's end: how long it took and its raw wait
    // status; nullopt when it still runs (it is killed when this object goes).
    struct Ended {
        std::chrono::nanoseconds after{};
        int status = 0;
    };
    std::optional<Ended> stop(int sig, std::chrono::milliseconds bound);

    // The program started: the built harboService, or the one HARBO_BENCH_SERVICE names (an
    // earlier build, to compare with).
    static std::string servicePath();

private:
    platform::testing::TempDir state_;
    std::unique_ptr<platform::testing::BackgroundProcess> process_;
    std::uint16_t port_ = 0;
    std::chrono::nanoseconds listeningAfter_{};
    std::string error_;
};

// A program printing "http server listening on 127.0.0.1:PORT" on its standard output when ready
// (the baseline server), started with its output in a temporary folder.
class ListeningProgram {
public:
    explicit ListeningProgram(std::string path);
    ~ListeningProgram();
    ListeningProgram(const ListeningProgram&) = delete;
    ListeningProgram& operator=(const ListeningProgram&) = delete;

    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    std::uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    platform::testing::TempDir dir_;
    std::unique_ptr<platform::testing::BackgroundProcess> process_;
    std::uint16_t port_ = 0;
    std::string error_;
};

// The port in the first "http server listening on ADDRESS:PORT" of text.
std::optional<std::uint16_t> listeningPort(const std::string& text);

// Figures of one process from /proc.
struct ProcessSample {
    double cpuSeconds = 0;                 // user + system time of all its threads so far (clock ticks)
    double cpuSecondsPrecise = 0;          // time on a CPU of its live threads (schedstat, nanoseconds)
    std::uint64_t voluntarySwitches = 0;   // summed over its live threads
    std::uint64_t involuntarySwitches = 0;
    std::uint64_t peakResidentKiB = 0;     // VmHWM
    std::uint64_t residentKiB = 0;         // VmRSS
    int threads = 0;
};
std::optional<ProcessSample> sampleProcess(pid_t pid);
