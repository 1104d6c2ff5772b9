#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace platform {

// How a background service is installed with the system's service manager.
struct ServiceDefinition {
    std::string name;          // also the display name
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    bool autoStart = true;
    int restartDelayMs = 1000;  // restart after an unexpected end
    // The settings (environment variables) the service runs with: all of them, nothing of the
    // installing environment is added (registeredSettingsOfEnvironment picks what it takes along).
    std::map<std::string, std::string> environment = {};
    // A TCP port the service listens on that the service manager holds for it from the install
    // on, between and across its runs (passed to each run), so no other program can take it while
    // the service restarts: a numeric address and the port; port 0 for none.
    std::string listenAddress = {};
    std::uint16_t listenPort = 0;
};

enum class ServiceResult { Ok, NotInstalled, Failed };

// What an install or a removal did, a line a step (files written or removed, the service manager
// told), for the person who asked for it.
using ServiceSteps = std::vector<std::string>;

class IServiceManager {
public:
    virtual ~IServiceManager() = default;
    virtual bool isInstalled(const std::string& name) = 0;
    // Installs the service; an existing definition of the same name is replaced.
    virtual ServiceResult install(const ServiceDefinition& def, ServiceSteps& steps, std::string& error) = 0;
    // Removes the service; NotInstalled when there is none.
    virtual ServiceResult uninstall(const std::string& name, ServiceSteps& steps, std::string& error) = 0;
    // A service manager runs here that starts the services installed with it (at boot, on request);
    // false: an install only writes its definition.
    virtual bool managerRuns() = 0;
};

// The system's event log: information events under a source name.
class IEventLog {
public:
    virtual ~IEventLog() = default;
    virtual void reportInfo(const std::string& source, const std::string& text) = 0;
};

// Unexpected ends of the process (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL): the lines the debug
// output still holds are written (flushDebugOutputForExit), a readable report is written in the
// folder `folder` (a descriptor of a folder judged beforehand, which the reporter takes over: the
// handler may only make async-signal-safe calls, so it judges nothing itself), then one character
// is read from standard input and the process ends by the same signal. The report is a new file
// "<name>-YYYYMMDD.dmp" (local date), or "<name>-YYYYMMDD-N.dmp" (N from 1) when one of that name
// is there: created O_EXCL|O_NOFOLLOW, so no file that stands there, nor a link planted at the
// name, is ever written. Safe to call again to move the report; a folder of -1 disables it.
void installCrashReporter(int folder, const std::string& name);

}  // namespace platform
