#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_events.h"

namespace osko {
class Worker;
class AdbWatcher;
class MtpWatcher;
}
class MsgServer;
class EventRegister;
class LogDeleteSubscriber;
class HttpEventSubscriber;
class PreConnectEventSubscriber;
class RemoveStrategyThread;
class ReportDevices;
class WlanReportDevices;
class DeviceDelete;

// The service module: at once the installer of the service, the service itself and, when it is not
// installed as a service, a console program that runs the same service logic.
class CharboServiceModule {
public:
    static constexpr const char* kServiceName = "harboService";
    // The service's AppID key below HKEY_CLASSES_ROOT, and the id itself as its last part.
    static constexpr const char* kAppIdKeyPath = "AppID\\{5811d225-c215-4015-8f23-ac64d9a518a6}";
    static constexpr const char* kAppId = kAppIdKeyPath + 6;
    static constexpr const char* kVersion = "3.5.0.0";

    // Service control codes and session-change event types as the service manager delivers them.
    enum Control : std::uint32_t { kStop = 1, kPause = 2, kContinue = 3, kInterrogate = 4, kShutdown = 5, kSessionChange = 14 };
    enum SessionEvent : std::uint32_t { kLogon = 5, kLogoff = 6, kLock = 7, kUnlock = 8 };
    static constexpr std::uint32_t kCallNotImplemented = 120;

    // Creates the long-lived objects; nothing runs yet. The platform must be installed.
    CharboServiceModule();
    ~CharboServiceModule();
    CharboServiceModule(const CharboServiceModule&) = delete;
    CharboServiceModule& operator=(const CharboServiceModule&) = delete;

    // The process entry after the platform is set up: registration switches, or a run as a
    // service or in the console. Returns the process exit code.
    int WinMain(const std::vector<std::string>& args);
    // The registration switch the command line names ("service", "regserver", ... in lower case),
    // if any: such a run only registers or removes the service.
    static std::optional<std::string> registrationSwitch(const std::vector<std::string>& args);
    // Whether the command line asks for the help ("-h", "-?", "-help", "--help", also after "/" and
    // in any case): such a run prints usage() and ends, before it reads a setting or touches a
    // folder or a port, whatever else the line holds.
    static bool helpSwitch(const std::vector<std::string>& args);
    // The command lines the program takes, a line each on what it does here.
    static std::string usage();

    int RegisterAppId(bool asService);
    int UnregisterAppId();

    // The service entry and the body of the running service.
    int ServiceMain();
    int Run();
    void RunMessageLoop();

    // The control handler (any thread); answers 0 or kCallNotImplemented.
    std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType);
    void OnSessionChange(std::uint32_t eventType);

    // One information event in the Application event log (and on the console when not a service).
    void LogEvent(const std::string& text);

    bool isService() const { return isService_; }
    osko::Worker* worker() { return worker_.get(); }
    osko::AdbWatcher* adbWatcher() { return adbWatcher_.get(); }
    osko::MtpWatcher* mtpWatcher() { return mtpWatcher_.get(); }
    MsgServer* msgServer() { return msgServer_.get(); }

    // Main-loop pacing, shortened by tests.
    void setLoopWaitMs(int ms) { loopWaitMs_ = ms; }
    // Turns of the main loop so far (tests wait for turns instead of time).
    std::uint64_t turns() const { return turns_.load(); }
    // How the BLE watchdog ends the process; tests record it instead.
    void setExitHandler(std::function<void(int)> exit) { exitProcess_ = std::move(exit); }
    // What serves each area of the PC on this run (one line each), logged when the service starts.
    // The start-up report's lines on the machine's system services, asked for once the command API
    // is open (reading them may wait for daemons that are slow to answer).
    void setSystemAreas(std::function<std::vector<std::string>()> lines) { systemAreas_ = std::move(lines); }
    // Warnings about this run's set-up (a simulated world the service cannot meet), logged when it starts.
    void setStartWarnings(std::vector<std::string> lines) { startWarnings_ = std::move(lines); }
    // What acts around the service on this run (the simulated world's phones): begun once the
    // start is sure (the command API serves), never in a run that refuses to start. Its answer,
    // when not empty, is a warning about the run's set-up.
    void setWhenStarted(std::function<std::string()> begin) { whenStarted_ = std::move(begin); }
    // A stop signal (SIGTERM, SIGINT) as the control thread takes it: the first starts the stop
    // sequence on a thread of its own, a second one while that runs ends the process at once
    // (through the exit handler, with 128 + the signal), unless it comes within
    // kSameStopSignalMs of the first: that is the same request delivered twice (`timeout` signals
    // the program and then its whole process group), and the orderly stop goes on.
    void onStopSignal(int sig);
    static constexpr std::int64_t kSameStopSignalMs = 500;

    static constexpr std::int64_t kGoCheckMs = 5000;
    static constexpr std::int64_t kWfdIdleMs = 180000;
    static constexpr std::int64_t kBleConnectWatchdogMs = 120000;
    static constexpr int kWatchdogExitCode = 3;
    // The run ends without serving: its command port could not be had.
    static constexpr int kNoCommandApiExitCode = 1;

private:
    bool PreMessageLoop();
    void startUp();
    void runTurn();
    // The loop's one-time start of BLE scanning, once the PC has a Bluetooth address.
    void startScanningOnce();
    // The PC suite's device-list reporters and the expiry loops of both device lists.
    void startDeviceReporting();
    void stopDeviceReporting();
    // The cloud-sync subscribers and the expiry loop end (before the remembered phones stop).
    void stopCloudSync();
    bool InitializeSecurity();
    void stopSequence();
    void drainLogQueue();
    // Stop signals (SIGTERM, and SIGINT in the console) arrive on a thread of their own.
    void startControlThread();
    void stopControlThread();

    std::unique_ptr<osko::Worker> worker_;
    // The USB watchers: made after the Worker (the MTP watcher is given it), before the server.
    std::unique_ptr<osko::AdbWatcher> adbWatcher_;
    std::unique_ptr<osko::MtpWatcher> mtpWatcher_;
    std::unique_ptr<MsgServer> msgServer_;
    std::function<void(int)> exitProcess_;
    bool tarnboxInstalled_ = false;
    std::unique_ptr<HttpEventSubscriber> httpEventSubscriber_;
    std::unique_ptr<PreConnectEventSubscriber> preConnectEventSubscriber_;
    std::unique_ptr<LogDeleteSubscriber> logDeleteSubscriber_;
    std::unique_ptr<RemoveStrategyThread> removeStrategy_;
    std::unique_ptr<EventRegister> eventRegister_;
    std::unique_ptr<ReportDevices> reportDevices_;
    std::unique_ptr<WlanReportDevices> wlanReportDevices_;
    std::unique_ptr<DeviceDelete> bleExpiry_;
    std::unique_ptr<DeviceDelete> wlanExpiry_;
    std::shared_ptr<platform::INamedEvent> stopEvent_;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool loopLeft_ = false;
    bool stopDone_ = false;
    std::atomic<bool> stopRan_{false};  // the stop sequence of this run has begun
    bool isService_ = false;
    int loopWaitMs_ = 500;
    std::atomic<std::uint64_t> turns_{0};
    int sessionListener_ = -1;
    std::function<std::vector<std::string>()> systemAreas_;
    std::vector<std::string> startWarnings_;
    std::function<std::string()> whenStarted_;
    std::thread controlThread_;
    std::atomic<bool> controlStop_{false};
    int controlWake_ = -1;  // an eventfd that ends the control thread's wait at once
    std::mutex signalMutex_;
    bool stopSignalled_ = false;  // a stop signal came: the next one ends the process
    std::int64_t stopSignalledMs_ = 0;  // when (the platform's steady clock)
    std::thread stopThread_;      // runs the stop sequence a signal asked for
    std::thread relayKill_;
};
