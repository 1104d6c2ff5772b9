#include "CharboServiceWin7Module.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "platform/Platform.h"
#include "platform/command_line.h"
#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/sessions.h"
#include "platform/utf.h"

using platform::RegHive;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

namespace {

constexpr std::size_t kEventTextMax = 255;
constexpr int kStopWaitMs = 500;
// The command-line buffer of a client start: 260 characters and the terminator.
constexpr std::size_t kCommandLineMax = 260;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

RegKey appIdKey() {
    return {RegHive::ClassesRoot, CharboServiceWin7Module::kAppIdKeyPath};
}

std::filesystem::path ownFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

void debugLog(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    auto& out = platform::current().debugOutput;
    out.write(buffer);
    out.write("\n");
}

bool GetSessionUserToken(platform::UserToken& token) {
    auto& sessions = platform::current().sessions;
    platform::UserToken queried;
    std::uint32_t error = 0;
    if (!sessions.queryUserToken(sessions.activeConsoleSessionId(), queried, error)) {
        debugLog("GetSessionUserToken error %d\n", static_cast<int>(error));
        return false;
    }
    const bool ok = sessions.duplicateToken(queried, platform::TokenKind::Primary, token, error);
    if (!ok) debugLog("GetSessionUserToken error %d\n", static_cast<int>(error));
    return ok;
}

bool isAutoStartEnable() {
    auto& p = platform::current();
    platform::UserToken token;
    if (!GetSessionUserToken(token)) {
        debugLog("GetSessionUserToken error  %d \n", 1008);  // ERROR_NO_TOKEN
        return false;
    }
    // The console user's own hive stands for the impersonated HKCU.
    std::string user;
    std::uint32_t error = 0;
    if (!p.sessions.tokenUserName(token, user, error)) {
        debugLog("ImpersonateLoggedOnUser error  %d \n", static_cast<int>(error));
        return false;
    }
    struct Level {
        const char* path;
        const char* name;
    };
    for (const Level level : {Level{"SOFTWARE\\osko", "osko"}, Level{"SOFTWARE\\osko\\kapo", "kapo"}}) {
        const RegKey key{RegHive::Users, user + "\\" + level.path};
        const RegStatus open = p.registry.keyExists(key);
        if (open == RegStatus::Ok) continue;
        debugLog("Open %s error %d \n", level.name, platform::win32Error(open));
        if (const RegStatus created = p.registry.createKey(key); created != RegStatus::Ok) {
            debugLog("Create %s error %d \n", level.name, platform::win32Error(created));
            return false;
        }
    }
    platform::RegValue v;
    const RegStatus st = p.registry.queryValue({RegHive::Users, user + "\\SOFTWARE\\osko\\kapo"}, "isUsbAutoStart", 4, v);
    std::uint32_t value = 0;
    if (st == RegStatus::Ok && v.type == RegType::Dword && platform::regDwordFromBytes(v.data, value)) {
        debugLog("query isUsbAutoStart sucess %d \n", static_cast<int>(value));
        return value == 1;
    }
    debugLog("query isUsbAutoStart error = %d \n", st == RegStatus::Ok ? 13 : platform::win32Error(st));
    return false;
}

void startKapo(const std::string& folder, const std::string& host, const std::string& name, bool usb) {
    const std::filesystem::path program = std::filesystem::path(folder) / "kapo.exe";
    std::string line = program.string();
    line += " --h=" + host;
    line += " --n=\"" + name + "\"";
    if (usb) line += " --usb";
    // The line must fit the start buffer of 260 (UTF-16) characters; a longer one (a very deep
    // install folder) is not started cut short, which would name another program or lose arguments.
    const std::size_t characters = platform::utf::utf8ToUtf16Lossy(line).size();
    if (characters > kCommandLineMax) {
        debugLog("kapo command line too long (%zu characters), not started", characters);
        return;
    }
    auto& p = platform::current();
    platform::UserToken token;
    if (!GetSessionUserToken(token)) return;
    std::vector<std::string> environment;
    std::uint32_t error = 0;
    if (!p.sessions.createEnvironmentBlock(token, environment, error)) return;
    // The program is the one in the service's folder, whatever blanks its path holds.
    const auto resolved = platform::cmdline::resolve(line, program);
    if (!resolved) return;
    platform::ProcessStart start;
    start.program = resolved->program;
    start.argv = resolved->argv;
    start.environment = std::move(environment);
    std::string refused;
    if (!platform::createProcessAsUser(p.sessions, p.processes, token, start, error, &refused)) {
        debugLog("CreateProcessAsUser error %d%s%s", static_cast<int>(error), refused.empty() ? "" : ": ", refused.c_str());
    }
}

CharboServiceWin7Module::CharboServiceWin7Module() : programFolder_(ownFolder().string()) {}

CharboServiceWin7Module::~CharboServiceWin7Module() {
    if (const int id = notification_.exchange(0); id != 0 && platform::isInstalled()) {
        platform::current().deviceNotifications.unregister(id);
    }
}

void CharboServiceWin7Module::LogEvent(const std::string& text) {
    const std::string cut = text.substr(0, kEventTextMax);
    if (!isService_) {
        std::printf("%s\n", cut.c_str());
        std::fflush(stdout);
        return;
    }
    platform::current().eventLog.reportInfo(kServiceName, cut);
}

namespace {

// What an install or a removal did, a line a step, for the person who ran it.
void tellSteps(const platform::ServiceSteps& steps) {
    for (const auto& step : steps) std::printf("harboServiceWin7: %s\n", step.c_str());
    std::fflush(stdout);
}

}  // namespace

int CharboServiceWin7Module::WinMain(const std::vector<std::string>& args) {
    auto& p = platform::current();
    for (const auto& arg : args) {
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
        const std::string word = lower(arg.substr(1));
        std::string error;
        if (word == "service") {
            platform::ServiceSteps steps;
            if (p.serviceManager.uninstall(kServiceName, steps, error) == platform::ServiceResult::Failed) {
                std::fprintf(stderr, "Could not delete service: %s\n", error.c_str());
                return kExitFail;
            }
            tellSteps(steps);
            if (p.registry.createKey(appIdKey()) != RegStatus::Ok ||
                p.registry.setValue(appIdKey(), "LocalService", RegType::String,
                                    platform::regStringBytes(kServiceName)) != RegStatus::Ok) {
                return kExitFail;
            }
            return Install() ? 0 : kExitFail;
        }
        if (word == "regserver" || word == "regserverperuser") {
            return p.registry.createKey(appIdKey()) == RegStatus::Ok ? 0 : kExitFail;
        }
        if (word == "unregserver" || word == "unregserverperuser") {
            platform::ServiceSteps steps;
            if (p.serviceManager.uninstall(kServiceName, steps, error) == platform::ServiceResult::Failed) {
                std::fprintf(stderr, "Could not delete service: %s\n", error.c_str());
                return kExitFail;
            }
            tellSteps(steps);
            p.registry.deleteValue(appIdKey(), "LocalService");
            return 0;
        }
    }
    platform::RegValue local;
    isService_ = p.registry.queryValue(appIdKey(), "LocalService", SIZE_MAX, local) == RegStatus::Ok &&
                 (local.type == RegType::String || local.type == RegType::ExpandString);
    return ServiceMain();
}

bool CharboServiceWin7Module::Install() {
    auto& p = platform::current();
    if (p.serviceManager.isInstalled(kServiceName)) return true;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.string().size() >= 260) return false;
    platform::ServiceDefinition def{kServiceName, self, {}, true, 1000};
    // The service's own settings of this environment go along, not the demo's or the tests'.
    auto registered = platform::registeredSettingsOfEnvironment();
    if (const auto notice = platform::leftOutSettingsNotice(registered.leftOut); !notice.empty()) {
        std::fprintf(stderr, "harboServiceWin7: warning: %s\n", notice.c_str());
    }
    def.environment = std::move(registered.settings);
    // It runs on the state folder it was registered in.
    def.environment["HARBO_STATE_DIR"] = p.settings.stateDir.string();
    std::string error;
    platform::ServiceSteps steps;
    if (p.serviceManager.install(def, steps, error) != platform::ServiceResult::Ok) {
        std::fprintf(stderr, "Could not create service: %s\n", error.c_str());
        return false;
    }
    tellSteps(steps);
    return true;
}

int CharboServiceWin7Module::ServiceMain() {
    LogEvent("ServiceMain  ...");
    LogEvent("RegisterForDeviceNotifications  ...");
    std::uint32_t error = 0;
    const int id = platform::current().deviceNotifications.registerInterfaceClass(
        kAdbInterfaceClass,
        // The event's data (which interface) does not matter: every arrival starts the client.
        [this](std::uint32_t eventType, const platform::DeviceInterface&) { HandlerEx(kDeviceEvent, eventType); }, error);
    if (id == 0) debugLog("RegisterDeviceNotification error %d", static_cast<int>(error));
    notification_ = id;
    const int result = PreMessageLoop();
    LogEvent("Service stopped");
    return result;
}

int CharboServiceWin7Module::PreMessageLoop() {
    LogEvent("PreMessageLoop  ...");
    auto stop = platform::current().namedEvents.createEvent("", false, false);
    if (!stop) return kExitFail;
    std::atomic_store(&stopEvent_, stop);
    // A stop that came before the event existed is kept by the flag: it ends the loop at once.
    if (stopRequested_.load()) stop->set();
    if (isService_) InitializeSecurity();
    if (whenStarted_) {
        if (const std::string note = whenStarted_(); !note.empty()) {
            std::fprintf(stderr, "harboServiceWin7: warning: %s\n", note.c_str());
        }
    }
    LogEvent("Service started/resumed");
    for (;;) {
        const platform::EventWait w = stop->wait(std::chrono::milliseconds(kStopWaitMs));
        if (w == platform::EventWait::Signalled) break;
        // A wait that fails rather than times out would spin: it ends the loop.
        if (w != platform::EventWait::TimedOut) {
            LogEvent("stop event wait failed");
            break;
        }
    }
    std::atomic_store(&stopEvent_, std::shared_ptr<platform::INamedEvent>());
    return 0;
}

void CharboServiceWin7Module::InitializeSecurity() {
    LogEvent("InitializeSecurity");
    // Starting the client as the console user needs the rights to take the user's ids; without
    // them the service runs on, and its starts fail.
    if (!platform::mayTakeOtherAccounts()) {
        LogEvent("Can't enable privilege");
        return;
    }
    LogEvent("enable privilege success");
}

std::uint32_t CharboServiceWin7Module::HandlerEx(std::uint32_t control, std::uint32_t eventType) {
    switch (control) {
        case kStop:
            LogEvent("OnStop  ...");
            // Kept for a loop that has not started yet; the loop looks at it after it made its event.
            stopRequested_.store(true);
            if (auto stop = std::atomic_load(&stopEvent_)) stop->set();
            return 0;
        case kPause: LogEvent("OnPause  ..."); return 0;
        case kContinue: LogEvent("OnContinue  ..."); return 0;
        case kInterrogate: return 0;
        case kShutdown:
            LogEvent("UnregisterDeviceNotifications  ...");
            if (const int id = notification_.exchange(0); id != 0) platform::current().deviceNotifications.unregister(id);
            return 0;
        case kDeviceEvent:
            if (eventType == platform::kDeviceArrival) {
                LogEvent("DBT_DEVICEARRIVAL  ...");
                debugLog("Device Arrival\n");
                if (isAutoStartEnable()) {
                    LogEvent("isAutoStartEnable true  ...");
                    startKapo(programFolder_, "127.0.0.1", "USB", true);
                }
            } else if (eventType == platform::kDeviceRemoveComplete) {
                debugLog("Device Removal\n");
                LogEvent("DBT_DEVICEREMOVECOMPLETE  ...");
            }
            return 0;
        default: LogEvent("Bad service request"); return kCallNotImplemented;
    }
}
