/*
 * Runs a private D-Bus daemon with the system bus's kind of policy, and puts python-dbusmock
 * services on it for tests. The constructor writes the configuration, starts the daemon, waits for
 * its address and connects a client of its own; that client then tells when a mock has taken or
 * lost its name. Mocks are kept by bus name and find the bus through an environment variable.
 * Teardown runs from the client through the mocks to the daemon, and whoever ends the daemon early
 * loses the client and the mocks with it. Calls can be counted by a monitor process, and signals
 * can be sent from another account.
 */
#include "DbusTestBus.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "ServiceRunSupport.h"

namespace platform::testing {
namespace {

// Debian's python3-dbusmock belongs to the system's interpreter, whatever python3 is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kMonitor = "/usr/bin/dbus-monitor";
// Bounds the daemon's start and, in stopMock, the wait for a name to be released.
constexpr auto kStartTimeout = std::chrono::seconds(20);
// A mock's python takes its name once it has loaded its modules and connected: seconds on a busy
// machine, and more than kStartTimeout on a machine whose every core is shared. The wait is for the
// name or the mock's end; this bound only keeps a start that hangs from holding the test for ever.
constexpr auto kMockStartBound = std::chrono::minutes(2);

}  // namespace

// Returns the first thing that is missing, or an empty text when the bus can be started. It looks
// at files and starts nothing, so a test can ask before it builds a bus; the constructor throws
// the same text.
std::string DbusTestBus::missingTools() {
    if (::access(kDaemon, X_OK) != 0) return std::string(kDaemon) + " is missing (package dbus-daemon)";
    if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is missing (package python3)";
    // Looking for the package's file avoids starting python just to try the import.
    if (::access("/usr/lib/python3/dist-packages/dbusmock/__init__.py", R_OK) != 0)
        return "python3-dbusmock is missing (package python3-dbusmock)";
    return {};
}

DbusTestBus::DbusTestBus() : DbusTestBus(Options{}) {}

DbusTestBus::DbusTestBus(Options options) {
    if (const std::string why = missingTools(); !why.empty()) throw std::runtime_error(why);
    // Another account reaches the socket through the folder (as the system's /run/dbus is open to
    // all), but lists nothing in it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    // A socket given in the options may lie outside the bus's own folder, while the configuration
    // and logs stay inside it.
    socket_ = options.socket.empty() ? dir_.path() / "bus" : options.socket;
    const auto config = dir_.path() / "bus.conf";
    // The daemon applies a user's policy after the default one, and the last matching rule wins.
    // So this account, which the mocks share, may own names and call methods, while others are
    // left with signals, requested replies and most calls to the bus itself.
    const std::string self = currentAccountName();
    // The system bus's default policy (Debian's system.conf) for every account; the test's own
    // account is what root, the daemons' and the service's account, is on a real machine.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>system</type>\n"
                             "  <listen>unix:path=" << socket_.string() << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <deny own=\"*\"/>\n"
                             "    <deny send_type=\"method_call\"/>\n"
                             "    <allow send_type=\"signal\"/>\n"
                             "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                             "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                             "    <allow receive_type=\"method_call\"/>\n"
                             "    <allow receive_type=\"method_return\"/>\n"
                             "    <allow receive_type=\"error\"/>\n"
                             "    <allow receive_type=\"signal\"/>\n"
                             "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
                             "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
                             "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
                             "    <deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\" send_member=\"UpdateActivationEnvironment\"/>\n"
                             "  </policy>\n"
                             "  <policy user=\"" << self << "\">\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_type=\"method_call\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // The temporary stream above has closed the file by now, so the daemon reads a complete
    // configuration. With --nofork the daemon keeps the pid that was started, which is the one
    // signals go to later, and --print-address=1 sends its address to the output file read below.
    // The counter gives each log a name of its own.
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kDaemon, "--nofork", "--nopidfile", "--print-address=1",
                                 "--config-file=" + config.string()},
        std::map<std::string, std::string>{}, (dir_.path() / ("daemon" + std::to_string(nextLog_++))).string());
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (address_.empty()) {
        const std::string out = daemon_->out();
        // The address counts once its newline is there, as the file may be read in the middle of a
        // write.
        if (const auto nl = out.find('\n'); nl != std::string::npos) address_ = out.substr(0, nl);
        if (!address_.empty()) break;
        // A zero wait is a single check; a daemon that refuses its configuration is reported at
        // once with its error output instead of after the full time-out.
        if (daemon_->wait(std::chrono::milliseconds(0)))
            throw std::runtime_error("dbus-daemon ended at start: " + daemon_->err());
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dbus-daemon did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The daemon names the address with its guid; the path alone is what a client is given.
    address_ = "unix:path=" + socket_.string();
    // The address decides which bus is reached; that the function's name speaks of a session bus
    // makes no difference here.
    client_ = sdbus::createSessionBusConnectionWithAddress(address_);
    // A call that gets no answer, for instance from a paused mock, fails after 10 s instead of
    // holding the test.
    client_->setMethodCallTimeout(std::chrono::seconds(10));
    // Messages are handled on a thread of the connection's own, which has to be stopped before the
    // connection is dropped.
    client_->enterEventLoopAsync();
}

DbusTestBus::~DbusTestBus() {
    // Empty when endDaemon ran before; the mocks are gone then too.
    if (client_) {
        // An exception that left the destructor would end the test program.
        try {
            client_->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
        client_.reset();
    }
    for (auto& [name, mock] : mocks_) {
        // A mock paused with SIGSTOP does not act on SIGTERM until it continues, so SIGCONT goes
        // first.
        mock->signal(SIGCONT);
        mock->signal(SIGTERM);
        // After 5 s it is killed outright. Its object reaps it when the map is cleared.
        if (!mock->wait(std::chrono::seconds(5))) mock->signal(SIGKILL);
    }
    mocks_.clear();
    daemon_.reset();  // SIGKILL and reap
}

// Asks the daemon itself with a blocking call, so a failed call throws sdbus::Error. It uses
// client_, which endDaemon drops, so neither this nor the methods that wait for a name may be
// called after that.
bool DbusTestBus::hasOwner(const std::string& busName) {
    auto proxy = sdbus::createProxy(*client_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    proxy->finishRegistration();
    bool owned = false;
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(busName).storeResultsTo(owned);
    return owned;
}

// Owning the name is the sign that a mock is ready. A process that ends first is reported at once
// with its error output; what names it in the message.
void DbusTestBus::waitForOwner(const std::string& busName, BackgroundProcess& process, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kMockStartBound;
    while (!hasOwner(busName)) {
        if (process.wait(std::chrono::milliseconds(0)))
            throw std::runtime_error(what + " ended before it took " + busName + " on the test bus: " + process.err());
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(what + " did not take " + busName + " on the test bus: " + process.err());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void DbusTestBus::startTemplate(const std::string& templateName, const std::string& busName,
                                const std::string& parametersJson) {
    // The map holds one mock for a name, and a second process could not become its owner while the
    // first runs.
    if (mocks_.count(busName)) throw std::runtime_error(busName + " already runs on the test bus");
    auto process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kPython, "-m", "dbusmock", "--system", "--template", templateName, "--parameters",
                                 parametersJson},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
        (dir_.path() / ("mock" + std::to_string(nextLog_++))).string());
    // The mock enters the map once it owns its name. If the wait throws, the local pointer kills
    // and reaps the process, and the name stays free for another try.
    waitForOwner(busName, *process, "the " + templateName + " mock");
    mocks_[busName] = std::move(process);
}

void DbusTestBus::startMock(const std::string& busName, const std::string& path, const std::string& interface,
                            bool objectManager) {
    if (mocks_.count(busName)) throw std::runtime_error(busName + " already runs on the test bus");
    // --system makes the mock use the bus named by DBUS_SYSTEM_BUS_ADDRESS, which is set to the
    // test's socket below, so it does not go to the machine's own bus.
    std::vector<std::string> argv{kPython, "-m", "dbusmock", "--system"};
    if (objectManager) argv.push_back("--is-object-manager");
    // dbusmock takes the name, path and interface by position, so they follow the options in this
    // order.
    argv.insert(argv.end(), {busName, path, interface});
    auto process = std::make_unique<BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}},
        (dir_.path() / ("mock" + std::to_string(nextLog_++))).string());
    waitForOwner(busName, *process, "the mock of " + busName);
    mocks_[busName] = std::move(process);
}

// A stopped mock keeps its connection and its name but answers nothing, which looks to callers
// like a service that hangs. A name without a mock is ignored.
void DbusTestBus::pauseMock(const std::string& busName) {
    if (auto it = mocks_.find(busName); it != mocks_.end()) it->second->signal(SIGSTOP);
}

// Calls that arrived during the pause are still waiting in its socket and are handled now.
void DbusTestBus::resumeMock(const std::string& busName) {
    if (auto it = mocks_.find(busName); it != mocks_.end()) it->second->signal(SIGCONT);
}

// Returns once the monitor is at work, so calls made afterwards are seen. The watch owns the
// monitor process.
std::unique_ptr<DbusTestBus::CallWatch> DbusTestBus::watchCalls(const std::string& busName) {
    // dbus-monitor comes with dbus-daemon (package dbus-bin); it writes each message as it sees it.
    auto monitor = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kMonitor, "--address", address_, "--monitor",
                                 "type='method_call',destination='" + busName + "'"},
        std::map<std::string, std::string>{}, (dir_.path() / ("watch" + std::to_string(nextLog_++))).string());
    // Made a monitor, the connection loses its own name first: from then on it sees every call.
    const bool watching = waitUntil(
        [&] {
            // The end of the process also ends the wait, so a monitor that fails does not use up
            // the whole bound.
            return monitor->out().find("member=NameLost") != std::string::npos ||
                   monitor->wait(std::chrono::milliseconds(0)).has_value();
        },
        kMockStartBound);
    // The wait may have succeeded because the monitor ended, so its output is looked at again to
    // tell the two cases apart.
    if (!watching || monitor->out().find("member=NameLost") == std::string::npos) {
        throw std::runtime_error("the watch of " + busName + " did not start: " + monitor->err());
    }
    return std::unique_ptr<CallWatch>(new CallWatch(std::move(monitor)));
}

// Counts the calls written so far; an empty member counts them all. The monitor is a process of
// its own and may lag a little behind a call just made.
std::size_t DbusTestBus::CallWatch::calls(const std::string& member) const {
    const std::string out = monitor_->out();
    std::size_t count = 0;
    for (std::size_t at = out.find("method call "); at != std::string::npos; at = out.find("method call ", at + 1)) {
        // Without a newline yet, the length is larger than the rest of the text, and substr stops
        // at the end.
        const std::string line = out.substr(at, out.find('\n', at) - at);
        // The member closes the line, so comparing the end keeps names apart that merely begin
        // alike: "Get" does not count a line ending in "member=GetAll".
        if (member.empty() || line.ends_with("member=" + member)) ++count;
    }
    return count;
}

// Takes the bus away in the middle of a test: abrupt is a crash by SIGKILL, otherwise the daemon
// may shut down in order. The client goes first so that its event loop does not run on a dead
// connection.
void DbusTestBus::endDaemon(bool abrupt) {
    if (client_) {
        try {
            client_->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
        client_.reset();
    }
    daemon_->signal(abrupt ? SIGKILL : SIGTERM);
    // A daemon that ignores SIGTERM for 5 s is killed. Once it is reaped here, the destructor has
    // nothing left to signal.
    if (!daemon_->wait(std::chrono::seconds(5))) {
        daemon_->signal(SIGKILL);
        daemon_->wait(std::chrono::seconds(5));
    }
    // The mocks lost their connection: they go too.
    for (auto& [name, mock] : mocks_) {
        mock->signal(SIGCONT);
        mock->signal(SIGTERM);
        if (!mock->wait(std::chrono::seconds(5))) mock->signal(SIGKILL);
    }
    mocks_.clear();
    // A killed daemon cannot remove its socket file. The error code makes a file that is already
    // gone no failure.
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
}

// Gives the reason why forgeSignal cannot work here, or an empty text when it can; only root may
// switch to another account's ids.
std::string DbusTestBus::cannotForge() {
    if (::geteuid() != 0) return "a connection of another account needs root (as CI has)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) return "/usr/bin/setpriv is missing (package util-linux)";
    return {};
}

// Sends one signal to destination from a connection of another account and returns that
// connection's unique name, so a test can tell who sent it. arguments is a Python expression for a
// sequence that fits signature: "su" goes with "('a', 1)", and a single value needs its comma, as
// in "('a',)".
std::string DbusTestBus::forgeSignal(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& member,
                                     const std::string& signature, const std::string& arguments) {
    if (const std::string why = cannotForge(); !why.empty()) throw std::runtime_error(why);
    // An ordinary local process: its own connection, a unicast signal, its unique name printed.
    const std::string script =
        "import sys, dbus\n"
        "bus = dbus.bus.BusConnection(sys.argv[1])\n"
        "msg = dbus.lowlevel.SignalMessage(sys.argv[3], sys.argv[4], sys.argv[5])\n"
        "msg.set_destination(sys.argv[2])\n"
        "msg.append(signature=sys.argv[6], *eval(sys.argv[7]))\n"
        "bus.send_message(msg)\n"
        "bus.flush()\n"
        "print(bus.get_unique_name())\n";
    const std::string uid = std::to_string(kOtherAccount);
    // setpriv changes the ids before python starts, so the bus sees the other account when the
    // connection logs in. After -c and the script, the arguments count from 1: address_ is
    // sys.argv[1] and arguments is sys.argv[7].
    const RunResult r = runProgram({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", kPython,
                                    "-c", script, address_, destination, path, interface, member, signature, arguments},
                                   {}, {}, std::chrono::seconds(20));
    // A run that hit the 20 s limit has exited false and ends here as well.
    if (!r.exited || r.exitCode != 0) throw std::runtime_error("the forging connection failed: " + r.err);
    // print ends the name with a newline, which would spoil a comparison with a message's sender.
    std::string name = r.out;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// Does nothing for a name without a mock. Otherwise it ends the mock as the destructor does,
// continuing it first in case it is paused.
void DbusTestBus::stopMock(const std::string& busName) {
    auto it = mocks_.find(busName);
    if (it == mocks_.end()) return;
    it->second->signal(SIGCONT);
    it->second->signal(SIGTERM);
    if (!it->second->wait(std::chrono::seconds(5))) it->second->signal(SIGKILL);
    // Destroying the entry kills the process if it still runs, and reaps it.
    mocks_.erase(it);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // The daemon gives up the name when it notices the closed connection, which may be after the
    // process has ended. Waiting for that keeps a new mock of the same name from being taken as
    // ready because of the old owner. After 20 s it returns even if the name is still owned.
    while (hasOwner(busName) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace platform::testing
