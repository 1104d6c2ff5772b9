#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_events.h"
#include "platform/sessions.h"

// harboServiceWin7: starts the product client "kapo.exe" from its own folder in the console
// user's session whenever an Android debug USB interface arrives, if that user switched it on
// ("isUsbAutoStart" = 1 under HKCU\SOFTWARE\osko\kapo). It talks to nothing else.
class CharboServiceWin7Module {
public:
    static constexpr const char* kServiceName = "harboServiceWin7";
    // The service's AppID key below HKEY_CLASSES_ROOT, and the id itself as its last part.
    static constexpr const char* kAppIdKeyPath = "AppID\\{ba48a35b-d18e-4338-ad79-a8976e5d29dc}";
    static constexpr const char* kAppId = kAppIdKeyPath + 6;
    static constexpr const char* kAdbInterfaceClass = "{F72FE0D4-CBCB-407D-8814-9ED673D0DD6B}";

    // Service control codes as the service manager sends them.
    static constexpr std::uint32_t kStop = 1, kPause = 2, kContinue = 3, kInterrogate = 4, kShutdown = 5,
                                   kDeviceEvent = 11;
    static constexpr std::uint32_t kCallNotImplemented = 120;
    static constexpr int kExitFail = 1;

    CharboServiceWin7Module();
    ~CharboServiceWin7Module();
    CharboServiceWin7Module(const CharboServiceWin7Module&) = delete;
    CharboServiceWin7Module& operator=(const CharboServiceWin7Module&) = delete;

    // The command line: "-Service", "-RegServer", "-UnregServer" (and "/" forms, the PerUser
    // variants); otherwise it runs as a service when the AppID names it, else in the console.
    int WinMain(const std::vector<std::string>& args);
    // Registers with the service manager (nothing changes when a service of the name exists).
    bool Install();
    // Registers for the interface arrivals, then waits for the stop; the exit code.
    int ServiceMain();
    std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType);

    // The program folder kapo.exe is started from (the folder of this program by default).
    void setProgramFolder(std::string folder) { programFolder_ = std::move(folder); }
    // What acts around the service on this run (the simulated world's phones): begun when the
    // service runs, never in a registration run. Its answer, when not empty, is a warning.
    void setWhenStarted(std::function<std::string()> begin) { whenStarted_ = std::move(begin); }
    bool isService() const { return isService_; }

private:
    int PreMessageLoop();
    void InitializeSecurity();
    void LogEvent(const std::string& text);

    std::shared_ptr<platform::INamedEvent> stopEvent_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> notification_{0};
    std::string programFolder_;
    std::function<std::string()> whenStarted_;
    std::atomic<bool> isService_{false};  // set by WinMain, read by the control thread's HandlerEx
};

// The console user's "isUsbAutoStart" switch; the keys are created when missing.
bool isAutoStartEnable();
// kapo.exe from folder with "--h=<host> --n="<name>"" and " --usb", as the console user.
void startKapo(const std::string& folder, const std::string& host, const std::string& name, bool usb);
bool GetSessionUserToken(platform::UserToken& token);
// A line on the debugger output (at most 1023 bytes).
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
