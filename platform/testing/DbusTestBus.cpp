#include "DbusTestBus.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

namespace platform::testing {
namespace {

// Debian's python3-dbusmock belongs to the system's interpreter, whatever python3 is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr auto kStartTimeout = std::chrono::seconds(20);

}  // namespace

std::string DbusTestBus::missingTools() {
    if (::access(kDaemon, X_OK) != 0) return std::string(kDaemon) + " is missing (package dbus-daemon)";
    if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is missing (package python3)";
    if (::access("/usr/lib/python3/dist-packages/dbusmock/__init__.py", R_OK) != 0)
        return "python3-dbusmock is missing (package python3-dbusmock)";
    return {};
}

DbusTestBus::DbusTestBus() {
    if (const std::string why = missingTools(); !why.empty()) throw std::runtime_error(why);
    const auto socket = dir_.path() / "bus";
    const auto config = dir_.path() / "bus.conf";
    // A bus that lets everyone own and call everything: it stands in for the system bus, whose
    // policy belongs to the services installed on a real machine, not to the code under test.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>system</type>\n"
                             "  <listen>unix:path=" << socket.string() << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_type=\"method_call\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kDaemon, "--nofork", "--nopidfile", "--print-address=1",
                                 "--config-file=" + config.string()},
        std::map<std::string, std::string>{}, (dir_.path() / "daemon").string());
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (address_.empty()) {
        const std::string out = daemon_->out();
        if (const auto nl = out.find('\n'); nl != std::string::npos) address_ = out.substr(0, nl);
        if (!address_.empty()) break;
        if (daemon_->wait(std::chrono::milliseconds(0)))
            throw std::runtime_error("dbus-daemon ended at start: " + daemon_->err());
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dbus-daemon did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client_ = sdbus::createSessionBusConnectionWithAddress(address_);
    client_->setMethodCallTimeout(std::chrono::seconds(10));
    client_->enterEventLoopAsync();
}

DbusTestBus::~DbusTestBus() {
    if (client_) {
        try {
            client_->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
        client_.reset();
    }
    for (auto& [name, mock] : mocks_) {
        mock->signal(SIGTERM);
        if (!mock->wait(std::chrono::seconds(5))) mock->signal(SIGKILL);
    }
    mocks_.clear();
    daemon_.reset();  // SIGKILL and reap
}

bool DbusTestBus::hasOwner(const std::string& busName) {
    auto proxy = sdbus::createProxy(*client_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    proxy->finishRegistration();
    bool owned = false;
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(busName).storeResultsTo(owned);
    return owned;
}

void DbusTestBus::waitForOwner(const std::string& busName, const BackgroundProcess& process, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!hasOwner(busName)) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(what + " did not take " + busName + " on the test bus: " + process.err());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void DbusTestBus::startTemplate(const std::string& templateName, const std::string& busName,
                                const std::string& parametersJson) {
    if (mocks_.count(busName)) throw std::runtime_error(busName + " already runs on the test bus");
    auto process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "--template", templateName, "--parameters",
                                 parametersJson},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
        (dir_.path() / ("mock" + std::to_string(nextLog_++))).string());
    waitForOwner(busName, *process, "the " + templateName + " mock");
    mocks_[busName] = std::move(process);
}

void DbusTestBus::startMock(const std::string& busName, const std::string& path, const std::string& interface,
                            bool objectManager) {
    if (mocks_.count(busName)) throw std::runtime_error(busName + " already runs on the test bus");
    std::vector<std::string> argv{kPython, "-m", "dbusmock", "--system"};
    if (objectManager) argv.push_back("--is-object-manager");
    argv.insert(argv.end(), {busName, path, interface});
    auto process = std::make_unique<BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
        (dir_.path() / ("mock" + std::to_string(nextLog_++))).string());
    waitForOwner(busName, *process, "the mock of " + busName);
    mocks_[busName] = std::move(process);
}

void DbusTestBus::stopMock(const std::string& busName) {
    auto it = mocks_.find(busName);
    if (it == mocks_.end()) return;
    it->second->signal(SIGTERM);
    if (!it->second->wait(std::chrono::seconds(5))) it->second->signal(SIGKILL);
    mocks_.erase(it);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (hasOwner(busName) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace platform::testing
