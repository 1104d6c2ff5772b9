#include "harboService.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "AdbWatcher.h"
#include "ConnectStateFlags.h"
#include "BluetoothAdvertisement/BleScanner.h"
#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "EventNotify/EventPublisher.h"
#include "EventNotify/EventRegister.h"
#include "EventNotify/HttpEventSubscriber.h"
#include "EventNotify/LogDeleteSubscriber.h"
#include "EventNotify/PreConnectEventSubscriber.h"
#include "platform/sessions.h"
#include "platform/settings.h"
#include "PreConnect/RemovePreconnectStrategy.h"
#include "DeviceHandler/BleDeviceObservers.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/DeviceDelete.h"
#include "ConnectCenter/GatewayServer.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "DeviceHandler/ReportDevicesV2.h"
#include "DeviceHandler/ReportDevices.h"
#include "DeviceHandler/WlanDeviceObservers.h"
#include "DeviceHandler/WlanReportDevices.h"
#include "SSDPSocket/oskoAdapterManager.h"
#include "Sqlite3/DatabaseContent.h"
#include "WlanDevicesManager.h"
#include "LogMessageQueue.h"
#include "MsgServer/MsgServer.h"
#include "MtpWatcher.h"
#include "OskoRelayObserver.h"
#include "PreConnect/PreConnectionAbnormalPublisher.h"
#include "ProcessObserverRegistry.h"
#include "Utils/HttpExchange.h"
#include "Utils/LogMacros.h"
#include "Utils/RegistryRead.h"
#include "Worker.h"
#include "platform/Platform.h"
#include "platform/debug_output.h"
#include "platform/process_info.h"
#include "platform/sessions.h"

namespace {

using platform::RegHive;
using platform::RegKey;
using platform::RegStatus;

constexpr int kExitFail = 1;                // stands for E_FAIL: the exit code keeps 8 bits here
constexpr std::size_t kEventTextMax = 255;  // characters of one event-log text
// The stop sequence waits this long for the main loop to finish its turn.
constexpr std::chrono::seconds kLoopLeaveWait{30};
// How long the start waits for the command server's first run to listen or fail.
constexpr std::chrono::seconds kFirstListenWait{30};

RegKey appIdKey() { return {RegHive::ClassesRoot, CharboServiceModule::kAppIdKeyPath}; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

CharboServiceModule::CharboServiceModule()
    : worker_(std::make_unique<osko::Worker>()),
      adbWatcher_(std::make_unique<osko::AdbWatcher>()),
      mtpWatcher_(std::make_unique<osko::MtpWatcher>(worker_.get())),
      msgServer_(std::make_unique<MsgServer>(worker_.get())),
      exitProcess_([](int code) {
          // No destructor runs from here: what is still queued for standard error (the lines that
          // say why the process ends) is written first, within a bound.
          platform::flushDebugOutputForExit();
          spdlog::shutdown();
          std::_Exit(code);
      }) {}

CharboServiceModule::~CharboServiceModule() {
    const httpexchange::StopAll requestsEnd;
    stopControlThread();
    // The stop's cancel stays in force to the end: an attempt still winding down on a request
    // thread ends as cancelled. A later run in this process (tests run several) clears it as it
    // starts.
    // No watcher handler or fast connection attempt outlives the Worker they use.
    adbWatcher_->stop();
    mtpWatcher_->stop();
    stopDeviceReporting();
    if (relayKill_.joinable()) relayKill_.join();
    eventRegister_.reset();
    stopCloudSync();
    if (logDeleteSubscriber_) EventPublisher::getInstance().removeSubscriber(logDeleteSubscriber_.get());
    if (sessionListener_ >= 0 && platform::isInstalled()) platform::current().sessions.removeChangeListener(sessionListener_);
}

// ---- process entry ----

int CharboServiceModule::WinMain(const std::vector<std::string>& args) {
    // A crash report needs its folder when the crash comes: the log folder below the data folder of
    // the registry, judged and held open now (the crash handler can judge nothing). A run that only
    // registers makes no folder for it.
    const auto word = registrationSwitch(args);
    const osko::Utils::LogFolder reports = osko::Utils::openLogFolder(osko::Utils::getAppDataFolderA(), !word, false);
    platform::installCrashReporter(reports.fd, "harboService_x64");

    if (word) {
        if (*word == "service") return RegisterAppId(true);
        if (*word == "regserver" || *word == "regserverperuser") return RegisterAppId(false);
        return UnregisterAppId();
    }

    auto& reg = platform::current().registry;
    const RegKey appIds{RegHive::ClassesRoot, "AppID"};
    RegStatus st = reg.keyExists(appIds);
    if (st == RegStatus::Ok) st = reg.keyExists(appIdKey());
    if (st != RegStatus::Ok) {
        // The exit code stays the system's; the words say what to do about it.
        std::fprintf(stderr,
                     "harboService: the service's AppID key HKCR\\AppID\\%s is %s in the registry under %s.\n"
                     "Register it first: \"harboService -RegServer\" (console runs) or \"harboService -Service\" "
                     "(installs the service), with the same HARBO_STATE_DIR.\n",
                     kAppId, st == RegStatus::NotFound ? "missing" : "not readable",
                     platform::settingsLine(platform::current().settings.registryDir().string()).c_str());
        return osko::registry::win32Error(st);
    }
    platform::RegValue local;
    isService_ = reg.queryValue(appIdKey(), "LocalService", SIZE_MAX, local) == RegStatus::Ok &&
                 (local.type == platform::RegType::String || local.type == platform::RegType::ExpandString);
    return isService_ ? ServiceMain() : Run();
}

std::optional<std::string> CharboServiceModule::registrationSwitch(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
        const std::string word = lower(arg.substr(1));
        if (word == "service" || word == "regserver" || word == "regserverperuser" || word == "unregserver" ||
            word == "unregserverperuser") {
            return word;
        }
    }
    return std::nullopt;
}

bool CharboServiceModule::helpSwitch(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--help") return true;
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
        const std::string word = lower(arg.substr(1));
        if (word == "h" || word == "?" || word == "help") return true;
    }
    return false;
}

std::string CharboServiceModule::usage() {
    return "usage: harboService [-Service | -RegServer | -UnregServer | -RegServerPerUser | -UnregServerPerUser]\n"
           "A switch begins with \"-\" or \"/\"; its word is taken in any case. Each works on the state folder\n"
           "HARBO_STATE_DIR (default $XDG_STATE_HOME/harbo, else ~/.local/state/harbo), whose emulated registry\n"
           "holds the service's AppID key.\n"
           "\n"
           "  -Service             installs the service: its AppID key with \"LocalService\", and the systemd\n"
           "                       unit harboService.service (with its settings and the socket unit that holds\n"
           "                       the command port) in HARBO_SYSTEMD_DIR (default /etc/systemd/system),\n"
           "                       enabled at boot; replaces an installed one\n"
           "  -RegServer           registers it for runs in the console: its AppID key without \"LocalService\";\n"
           "                       an installed service is removed\n"
           "  -UnregServer         removes the installed service (stopped first) and \"LocalService\"\n"
           "  -RegServerPerUser    the same as -RegServer\n"
           "  -UnregServerPerUser  the same as -UnregServer\n"
           "  (no switch)          runs the service on the state folder until Ctrl-C or SIGTERM (in the console,\n"
           "                       or as the service the unit starts); without the AppID key it ends at once\n"
           "                       and says how to register it\n"
           "  -h, -?, --help       prints this text and does nothing else (so do /h, /? and -help)\n"
           "\n"
           "Its settings are environment variables: README.md, \"Settings\", and docs/SETTINGS.md.\n";
}

namespace {

// What a registration run did, for the person who ran it: a headline and its steps.
void tell(const std::string& headline, const platform::ServiceSteps& steps) {
    std::printf("harboService: %s\n", platform::settingsLine(headline).c_str());
    for (const auto& step : steps) std::printf("  %s\n", platform::settingsLine(step).c_str());
    std::fflush(stdout);
}

}  // namespace

int CharboServiceModule::RegisterAppId(bool asService) {
    auto& p = platform::current();
    std::string error;
    platform::ServiceSteps steps;
    if (p.serviceManager.uninstall(kServiceName, steps, error) == platform::ServiceResult::Failed) {
        std::fprintf(stderr, "Could not delete service: %s\n", platform::settingsLine(error).c_str());
        return kExitFail;
    }
    if (p.registry.createKey(appIdKey()) != RegStatus::Ok) {
        std::fprintf(stderr, "Could not write the AppID key\n");
        return kExitFail;
    }
    p.registry.deleteValue(appIdKey(), "LocalService");
    const std::string registry = p.settings.registryDir().string();
    if (!asService) {
        steps.push_back("registered HKCR\\" + std::string(kAppIdKeyPath) + " in " + registry);
        tell("registered for runs in the console on the state folder " + p.settings.stateDir.string() +
                 " (start it by its name, without a switch)",
             steps);
        return 0;
    }

    if (p.registry.setValue(appIdKey(), "LocalService", platform::RegType::String,
                            platform::regStringBytes(kServiceName)) != RegStatus::Ok) {
        return kExitFail;
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    platform::ServiceDefinition def{kServiceName, ec ? std::filesystem::path(kServiceName) : self, {}, true, 1000};
    // The service's own settings of this environment go along; the demo's world, the tests' and
    // the build's variables would make the installed service something else than a service.
    auto registered = platform::registeredSettingsOfEnvironment();
    if (const auto notice = platform::leftOutSettingsNotice(registered.leftOut); !notice.empty()) {
        std::fprintf(stderr, "harboService: warning: %s\n", platform::settingsLine(notice).c_str());
    }
    def.environment = std::move(registered.settings);
    // The installed service runs on the state folder this run registered it in, whatever the
    // service manager's environment would make of the default.
    def.environment["HARBO_STATE_DIR"] = p.settings.stateDir.string();
    // The command port stays the service's between its runs (a restart, a crash, an upgrade): the
    // service manager holds it and passes it to each run.
    def.listenAddress = p.settings.bindAddress;
    def.listenPort = p.settings.portCommand;
    if (p.serviceManager.install(def, steps, error) != platform::ServiceResult::Ok) {
        std::fprintf(stderr, "Could not create service: %s\n", platform::settingsLine(error).c_str());
        return kExitFail;
    }
    steps.push_back("set HKCR\\" + std::string(kAppIdKeyPath) + " \"LocalService\" in " + registry);
    if (!p.serviceManager.managerRuns()) {
        // The unit is there for a later systemd; until then only a run in the console serves.
        tell("wrote the service " + std::string(kServiceName) + "'s unit (" + def.executable.string() +
                 ") on the state folder " + p.settings.stateDir.string() +
                 ", but no service manager will start it: systemd does not run as this machine's service manager. Run "
                 "it in the console instead, as root (docs/REAL-PC.md, \"Without systemd: the console way\"): "
                 "env HARBO_STATE_DIR=" +
                 p.settings.stateDir.string() + " " + def.executable.string(),
             steps);
        return 0;
    }
    tell("installed the service " + std::string(kServiceName) + " (" + def.executable.string() +
             ") on the state folder " + p.settings.stateDir.string() + "; start it with: systemctl start " +
             kServiceName,
         steps);
    return 0;
}

int CharboServiceModule::UnregisterAppId() {
    auto& p = platform::current();
    std::string error;
    platform::ServiceSteps steps;
    const auto removed = p.serviceManager.uninstall(kServiceName, steps, error);
    if (removed == platform::ServiceResult::Failed) {
        std::fprintf(stderr, "Could not delete service: %s\n", platform::settingsLine(error).c_str());
        return kExitFail;
    }
    platform::RegValue local;
    if (p.registry.queryValue(appIdKey(), "LocalService", SIZE_MAX, local) == RegStatus::Ok &&
        p.registry.deleteValue(appIdKey(), "LocalService") == RegStatus::Ok) {
        steps.push_back("removed HKCR\\" + std::string(kAppIdKeyPath) + " \"LocalService\" in " +
                        p.settings.registryDir().string());
    }
    tell(removed == platform::ServiceResult::NotInstalled
             ? "no service " + std::string(kServiceName) + " was installed in " + p.settings.systemdDir.string()
             : "removed the service " + std::string(kServiceName),
         steps);
    return 0;
}

// ---- service entry ----

int CharboServiceModule::ServiceMain() {
    OSKO_LOG(2, "_ATL_NO_COM_SUPPORT  ndef...");
    OSKO_LOG(2, "_ATL_NO_COM_SUPPORT def ...");
    const int result = Run();
    OSKO_LOG(2, "Service stopped");
    return result;
}

int CharboServiceModule::Run() {
    LogEvent("start Run  ...");
    LogEvent("PreMessageLoop  ...");
    stopEvent_ = platform::current().namedEvents.createEvent("", false, false);
    {
        std::lock_guard lock(stopMutex_);
        loopLeft_ = false;
        stopDone_ = false;
    }
    // Session changes come with the service manager's event-type numbers.
    sessionListener_ = platform::current().sessions.addChangeListener(
        [this](const platform::SessionChange& c) { HandlerEx(kSessionChange, static_cast<std::uint32_t>(c.kind)); });
    ConnectStateFlags::getInstance().setServiceStopping(false);
    stopRan_ = false;
    startControlThread();
    // A watcher that cannot start leaves USB phones unnoticed; the service runs on.
    if (!adbWatcher_->start()) OSKO_LOG(4, "the ADB watcher did not start");
    if (!mtpWatcher_->start()) OSKO_LOG(4, "the MTP watcher did not start");
    worker_->startMessageThread();
    msgServer_->Start();
    // Without its command API no client can reach the service: an address that cannot be had ends
    // the start with the reason, instead of a service nobody can use. A port another program holds
    // is different: the server takes it once it is free (an exit would only make the service
    // manager start it again and again), so the start goes on and says why nobody can reach it yet.
    std::string why;
    const bool serving = msgServer_->waitForFirstRun(kFirstListenWait, why);
    int result = 0;
    if (serving && !why.empty()) {
        const platform::Settings& settings = platform::current().settings;
        std::fprintf(stderr, "harboService: the command API cannot listen on %s:%u yet: %s\n",
                     platform::settingsLine(settings.bindAddress).c_str(), static_cast<unsigned>(settings.portCommand),
                     platform::settingsLine(why).c_str());
    }
    if (serving) {
        if (whenStarted_) {
            if (const std::string note = whenStarted_(); !note.empty()) {
                std::fprintf(stderr, "harboService: warning: %s\n", platform::settingsLine(note).c_str());
                startWarnings_.push_back(note);
            }
        }
        PreMessageLoop();
        RunMessageLoop();
    } else {
        const platform::Settings& settings = platform::current().settings;
        std::fprintf(stderr, "harboService: the command API cannot listen on %s:%u: %s\n",
                     platform::settingsLine(settings.bindAddress).c_str(), static_cast<unsigned>(settings.portCommand),
                     platform::settingsLine(why).c_str());
        OSKO_LOG(4, "the command API cannot listen on %s:%u: %s; the service does not start",
                 platform::settingsLine(settings.bindAddress).c_str(), static_cast<unsigned>(settings.portCommand), platform::settingsLine(why).c_str());
        result = kNoCommandApiExitCode;
    }
    {
        std::lock_guard lock(stopMutex_);
        loopLeft_ = true;
    }
    stopCv_.notify_all();
    // What started is stopped again, as a stop would.
    if (!serving) stopSequence();
    LogEvent("PostMessageLoop exit  ...");
    // The stop handler frees the shared objects now that the loop has left; wait for its end.
    std::unique_lock lock(stopMutex_);
    stopCv_.wait_for(lock, kLoopLeaveWait, [this] { return stopDone_; });
    lock.unlock();
    stopEvent_.reset();
    return result;
}

void CharboServiceModule::RunMessageLoop() {
    startUp();
    // The first turn follows the first wait; the loop leaves at the wait after the stop event.
    while (stopEvent_->wait(std::chrono::milliseconds(loopWaitMs_)) != platform::EventWait::Signalled) {
        runTurn();
        ++turns_;
    }
    // From here on the stop handler may free what the loop used.
    eventRegister_.reset();
}

void CharboServiceModule::startUp() {
    LogEvent("RunMessageLoop  ...");
    OSKO_LOG(2, "[RunMessageLoop] Start harboService, current version is: %s", kVersion);
    if (systemAreas_) {
        for (const auto& line : systemAreas_()) OSKO_LOG(2, "system service for %s", line.c_str());
    }
    for (const auto& line : startWarnings_) OSKO_LOG(3, "warning: %s", line.c_str());
    auto& p = platform::current();
    const std::uint32_t session = p.sessions.activeConsoleSessionId();
    OSKO_LOG(2, "WTSGetActiveConsoleSessionId %d  ", static_cast<int>(session));
    if (session != 0) {
        platform::UserToken token;
        std::uint32_t error = 0;
        std::string user;
        if (p.sessions.queryUserToken(session, token, error) && p.sessions.tokenUserName(token, user, error)) {
            OSKO_LOG(2, "WTSQuerySessionInformation userName %s", user.c_str());
        }
    }
    worker_->startGoCheckCounter();
    worker_->StartWfdTimeCounter();
    osko::Utils::setIGMPReg();
    worker_->startSsdpTimer();

    auto account = DatabaseContent::getInstance();
    account->updataContent();
    account->updateHistoryDevice();

    std::string masked;
    worker_->setDeviceName(osko::Utils::getComputerName(masked));
    std::string deviceId;
    osko::Utils::getDeviceId(deviceId);
    worker_->setDeviceId(deviceId);

    {
        const auto a = account->snapshot();
        auto* lan = oskoAdapterManager::getInstance();
        lan->setInfo(worker_->deviceName(), worker_->deviceId(), a.openId, a.storageDir, a.account);
        lan->initAdapter(worker_.get());
    }
    // The user's own hotspot settings are kept before the service's network name is set.
    ApShare::getInstance()->getUserApConfig();
    worker_->getBleOskoApSsid();

    osko::Utils::deleteOldLogFile();
    osko::Utils::deleteOldBleLogFile();
    osko::Utils::deleteOldPingLogFile();

    worker_->m_isSupportBle.exchange(osko::Utils::isBleAllowedOnThisOs());

    startDeviceReporting();
    msgServer_->startSupervisor();

    std::string program, folder;
    tarnboxInstalled_ = osko::Utils::getTarnboxInstallPath(program, folder);
    OSKO_LOG(2, "tarnbox install state: %d ", tarnboxInstalled_ ? 1 : 0);
    // A relay left over from an earlier run is ended on a thread of its own (it may wait for the
    // PC suite's answer to the notice).
    if (!relayKill_.joinable()) relayKill_ = std::thread(&OskoRelayObserver::oskoRelayKill);
    // The remembered phones' manager starts its pre-connect pools; phones come with the
    // connection center's list, fetched on the events below, and from the BLE scanner, which hands
    // over every same-account phone it hears nearby.
    DeviceWaitForPreConnectManager::getInstance();
    worker_->m_bleScanner->setNearbyHandler([](const std::string& id) {
        if (const auto remembered = DeviceWaitForPreConnectManager::peekInstance()) remembered->addNearbyDevice(id);
    });
    ReportDevicesV2::getInstance();
    if (!removeStrategy_) {
        removeStrategy_ = std::make_unique<RemoveStrategyThread>();
        removeStrategy_->start();
    }
    if (!httpEventSubscriber_) {
        httpEventSubscriber_ = std::make_unique<HttpEventSubscriber>();
        EventPublisher::getInstance().addSubscriber(httpEventSubscriber_.get());
    }
    if (!preConnectEventSubscriber_) {
        preConnectEventSubscriber_ = std::make_unique<PreConnectEventSubscriber>();
        EventPublisher::getInstance().addSubscriber(preConnectEventSubscriber_.get());
    }
    if (!logDeleteSubscriber_) {
        logDeleteSubscriber_ = std::make_unique<LogDeleteSubscriber>();
        EventPublisher::getInstance().addSubscriber(logDeleteSubscriber_.get());
    }
    EventPublisher::getInstance().notifySubscribers("DeviceListUpdate");
    eventRegister_ = std::make_unique<EventRegister>();
}

void CharboServiceModule::startDeviceReporting() {
    if (reportDevices_) return;
    // Each reporter pushes its list once now, then on every change of its registry.
    reportDevices_ = std::make_unique<ReportDevices>();
    reportDevices_->update();
    BleDeviceObservers().add(reportDevices_.get());
    wlanReportDevices_ = std::make_unique<WlanReportDevices>();
    wlanReportDevices_->update();
    WlanDeviceObservers().add(wlanReportDevices_.get());
    // Phones not heard for a while leave the lists; the reporter of each list hears of it.
    bleExpiry_ = std::make_unique<DeviceDelete>(std::vector<IOskoObserver*>{reportDevices_.get()});
    bleExpiry_->detectedToDeleteDevice(DeviceDelete::kIntervalMs);
    wlanExpiry_ = std::make_unique<DeviceDelete>(std::vector<IOskoObserver*>{wlanReportDevices_.get()});
    wlanExpiry_->WlanDeviceExpiryLoop(DeviceDelete::kIntervalMs);
}

void CharboServiceModule::stopDeviceReporting() {
    // The loops and the lists call the reporters: they let go of them first.
    if (bleExpiry_) bleExpiry_->stop();
    if (wlanExpiry_) wlanExpiry_->stop();
    if (reportDevices_) {
        BleDeviceObservers().remove(reportDevices_.get());
        reportDevices_->reporter().stop();
    }
    if (wlanReportDevices_) {
        WlanDeviceObservers().remove(wlanReportDevices_.get());
        wlanReportDevices_->reporter().stop();
    }
    // The remembered phones and their list's reporter go last (commands could reach them until the
    // command server stopped); each joins its threads as it goes. The reporter first: its push
    // reads the phones.
    ReportDevicesV2::releaseInstance();
    DeviceWaitForPreConnectManager::releaseInstance();
    GatewayServer::releaseInstance();
}

void CharboServiceModule::stopCloudSync() {
    // No event reaches the subscribers any more; their threads (and a list fetch under way) end
    // before the remembered phones they feed are stopped.
    if (httpEventSubscriber_) {
        EventPublisher::getInstance().removeSubscriber(httpEventSubscriber_.get());
        httpEventSubscriber_->stop();
    }
    if (preConnectEventSubscriber_) {
        EventPublisher::getInstance().removeSubscriber(preConnectEventSubscriber_.get());
        preConnectEventSubscriber_->stop();
    }
    if (removeStrategy_) removeStrategy_->stop();
}

void CharboServiceModule::runTurn() {
    if (worker_->goCheckElapsedMs() > kGoCheckMs) {
        worker_->startGoCheckCounter();
        worker_->checkAndStartBlePublisher();
        // The Wi-Fi radio's notices: registered once the WLAN service answers with an interface
        // (at the start it may not have yet).
        if (eventRegister_) eventRegister_->addWlanEvent();
        // A watcher that the platform aborted hears nothing more: it is replaced.
        worker_->m_bleScanner->restartIfAborted();
    }
    startScanningOnce();
    worker_->peekTimerMessage();
    auto* lan = oskoAdapterManager::getInstance();
    {
        const auto a = DatabaseContent::getInstance()->snapshot();
        lan->setInfo(worker_->deviceName(), worker_->deviceId(), a.openId, a.storageDir, a.account);
    }
    // Discovery runs only when the PC suite was installed at start, at the first turn and after
    // every tick of the 5000 ms timer.
    if (tarnboxInstalled_ && worker_->m_ssdpTick.load()) {
        lan->detectAllStateChange();
        lan->sendSSDP();
        lan->receiveSSDP();
        worker_->m_ssdpTick.exchange(false);
    }
    if (worker_->isWfdCounterRunning() && worker_->wfdElapsedMs() > kWfdIdleMs) {
        // Checked once per period since the service start, not per period since the group opened.
        const auto wfd = WfdShare::getInstance();
        if (wfd->isStarted() && worker_->m_isCanConnectDevice.load() && worker_->getIsCanPrimaryConnect() &&
            wfd->getWfdDeviceCount() < 1) {
            OSKO_LOG(2, "wifi direct open more than 3 min and no  connect device");
            wfd->stop();
        }
        worker_->StartWfdTimeCounter();
    }
    if (!worker_->m_isCanConnectDevice.load() && worker_->isBleCounterRunning() &&
        worker_->bleConnectElapsedMs() > kBleConnectWatchdogMs) {
        OSKO_LOG(2, "Ble connect abnormal and timeout, restart service...");
        // No stop is reported: the service manager restarts the service after its failure.
        exitProcess_(kWatchdogExitCode);
        return;
    }
    drainLogQueue();
}

void CharboServiceModule::startScanningOnce() {
    BleScanner& scanner = *worker_->m_bleScanner;
    if (scanner.getScanningFlag() || !scanner.getAutoScanFlag()) return;
    // Retried every turn until the PC has a Bluetooth address.
    std::vector<std::uint8_t> address;
    if (!osko::Utils::getRfcommAddress(address)) return;
    EventPublisher::getInstance().notifySubscribers("BluetoothOpenEvent");
    OSKO_LOG(2, "Auto to start scanning phones...");
    if (!worker_->m_isSupportBle.load()) {
        OSKO_LOG(2, "PC OS inner version is not support BLE!");
    } else {
        scanner.setListener(BleDevicesManager::getInstance());
        scanner.start();
    }
    scanner.setScanningFlag(false);
    scanner.setAutoScanFlag(false);
}

void CharboServiceModule::drainLogQueue() {
    std::string text;
    if (LogMessageQueue::instance().pop(text)) LogEvent("logLoop " + text);
}

bool CharboServiceModule::PreMessageLoop() { return !isService_ || InitializeSecurity(); }

bool CharboServiceModule::InitializeSecurity() {
    OSKO_LOG(2, "InitializeSecurity");
    // Starting the user's programs as the user needs the rights to take the user's ids.
    if (!platform::mayTakeOtherAccounts()) {
        OSKO_LOG(2, "Can't enable privilege");
        return false;
    }
    OSKO_LOG(2, "enable privilege success");
    return true;
}

// ---- control ----

std::uint32_t CharboServiceModule::HandlerEx(std::uint32_t control, std::uint32_t eventType) {
    switch (control) {
        case kStop: stopSequence(); return 0;
        case kPause: OSKO_LOG(2, "OnPause  ..."); return 0;
        case kContinue: OSKO_LOG(2, "OnContinue  ..."); return 0;
        case kInterrogate: return 0;
        case kShutdown: OSKO_LOG(2, "OnShutdown  ..."); return 0;
        case kSessionChange: OnSessionChange(eventType); return 0;
        default: OSKO_LOG(2, "Bad service request"); return kCallNotImplemented;
    }
}

void CharboServiceModule::stopSequence() {
    // Once per run: a stop signal may meet the stop of a start that could not serve.
    if (stopRan_.exchange(true)) return;
    OSKO_LOG(2, "OnStop  ...");
    // Requests to the connection center and the PC clients under way end now, and none starts
    // until the stop is done: nothing below waits for a peer that answers slowly or never.
    const httpexchange::StopAll requestsEnd;
    if (stopEvent_) stopEvent_->set();
    // The connect commands under way end their attempts as a cancel would and answer their
    // callers while the rest stops; attempts that would start from now on end at once.
    worker_->cancelAttemptsForStop();
    // Calls to the machine's system services under way end now, and the stop's own share a short
    // bound: a daemon that hangs holds none of what follows.
    platform::beginStop();
    // The MTP watcher's stop also ends the fast connection attempts (their prompt closes).
    adbWatcher_->stop();
    mtpWatcher_->stop();
    {
        // The loop finishes the turn under way before anything it uses is freed.
        std::unique_lock lock(stopMutex_);
        if (!stopCv_.wait_for(lock, kLoopLeaveWait, [this] { return loopLeft_; })) {
            OSKO_LOG(3, "OnStop: the main loop did not leave in time");
        }
    }
    // The LAN listeners' request threads use the Worker: they end before it stops.
    worker_->cancelLanRequests();
    oskoAdapterManager::getInstance()->stop();
    // Remembered phones: no attempt starts any more, those under way finish, every channel closes
    // (their threads are joined) before the reports of channel ends stop being handled.
    worker_->m_bleScanner->setNearbyHandler(nullptr);
    stopCloudSync();
    if (const auto remembered = DeviceWaitForPreConnectManager::peekInstance()) remembered->stop();
    PreConnectionAbnormalPublisher::getInstance().stop();
    worker_->stop();
    msgServer_->Stop();
    // No command can start a companion program any more: their watchers end with the service.
    ProcessObserverRegistry::getInstance().stopWatchers();
    stopDeviceReporting();
    // The counts of lines held back as repeats come before the stop's last line, not after it
    // (what they count happened before it).
    osko::Utils::flushLogRepeats();
    OSKO_LOG(2, "OnStop end ...");
    {
        std::lock_guard lock(stopMutex_);
        stopDone_ = true;
    }
    stopCv_.notify_all();
}

void CharboServiceModule::OnSessionChange(std::uint32_t eventType) {
    switch (eventType) {
        case kLogon:
            OSKO_LOG(2, "OnSessionChange WTS_SESSION_LOGON  ...");
            if (worker_) EventPublisher::getInstance().notifySubscribers("LogOnEvent");
            break;
        case kUnlock:
            OSKO_LOG(2, "OnSessionChange WTS_SESSION_UNLOCK  ...");
            if (worker_) EventPublisher::getInstance().notifySubscribers("LogOnEvent");
            break;
        case kLogoff: OSKO_LOG(2, "OnSessionChange WTS_SESSION_LOGOFF  ..."); break;
        case kLock: OSKO_LOG(2, "OnSessionChange WTS_SESSION_LOCK  ..."); break;
        default: break;
    }
}

void CharboServiceModule::LogEvent(const std::string& text) {
    const std::string cut = text.substr(0, kEventTextMax);
    if (!isService_) std::printf("%s\n", cut.c_str());
    std::fflush(stdout);
    platform::current().eventLog.reportInfo(kServiceName, cut);
}

void CharboServiceModule::startControlThread() {
    if (controlThread_.joinable()) return;
    controlStop_ = false;
    {
        std::lock_guard lock(signalMutex_);
        stopSignalled_ = false;
    }
    controlWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread keeps listening after the first stop signal: a second one ends the process. It
    // waits on the signals and on its wake-up together, so the end of the run ends it at once.
    controlThread_ = std::thread([this, wake = controlWake_] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signals < 0) OSKO_LOG(4, "the stop signals are read by polling: signalfd failed (%d)", errno);
        while (!controlStop_) {
            if (signals < 0) {
                const timespec wait{0, 200 * 1000 * 1000};
                siginfo_t info;
                const int sig = ::sigtimedwait(&set, &info, &wait);
                if (sig == SIGTERM || sig == SIGINT) onStopSignal(sig);
                continue;
            }
            pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
            // The bound only keeps the wait finite: a signal or the wake-up ends it.
            if (::poll(fds, 2, 1000) <= 0) continue;
            signalfd_siginfo info;
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                onStopSignal(static_cast<int>(info.ssi_signo));
            }
        }
        if (signals >= 0) ::close(signals);
    });
}

void CharboServiceModule::onStopSignal(int sig) {
    std::lock_guard lock(signalMutex_);
    const std::int64_t now = platform::current().clock.steadyNowMs();
    if (!stopSignalled_) {
        stopSignalled_ = true;
        stopSignalledMs_ = now;
        OSKO_LOG(2, "stop requested by signal %d", sig);
        // On a thread of its own, so that the signals go on being taken while it runs.
        stopThread_ = std::thread([this] { HandlerEx(kStop, 0); });
        return;
    }
    if (now - stopSignalledMs_ < kSameStopSignalMs) {
        OSKO_LOG(2, "stop signal %d again at once: the same stop, which goes on", sig);
        return;
    }
    OSKO_LOG(2, "a second stop signal (%d) while the stop runs: the process ends now", sig);
    std::fprintf(stderr, "harboService: a second stop signal; ending at once\n");
    exitProcess_(128 + sig);
}

void CharboServiceModule::stopControlThread() {
    controlStop_ = true;
    if (controlWake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(controlWake_, &one, sizeof one);
    }
    if (controlThread_.joinable()) controlThread_.join();
    if (controlWake_ >= 0) {
        ::close(controlWake_);
        controlWake_ = -1;
    }
    if (stopThread_.joinable()) stopThread_.join();
    bool signalled = false;
    {
        std::lock_guard lock(signalMutex_);
        signalled = stopSignalled_;
    }
    if (!signalled) return;
    // Nobody takes the stop signals from here on. After one came, another ends the process at once
    // by the signal's own action, whatever the rest of the shut-down on this thread still waits for.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
