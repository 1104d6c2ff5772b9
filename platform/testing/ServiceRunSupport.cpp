/*
 * Launches the service program for tests, on free ports and in a private state folder, and drives
 * it through its command port. A test builds a BuiltServiceRun, adjusts its environment, account
 * home or passed listener, and then calls start; those settings take effect when a process is
 * launched, not on one already running. start registers the service, launches it through relaunch
 * and takes the port from the log, which call then uses. RememberedRoad adds a fake center and a
 * scripted suite to such a run, and has to be built before start because it changes the
 * environment and registry.
 */
#include "ServiceRunSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

#include "DemoPhones.h"
#include "LoopbackSockets.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace platform::testing {

std::pair<unsigned, unsigned> ephemeralPorts() {
    // These stand when the file cannot be opened, since a failed stream leaves its targets
    // untouched.
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return {low, high};
}

// Probes by binding, without listening or SO_REUSEADDR, so a port that is still held by another
// socket counts as taken. A socket that could not be made also answers false, and the order of the
// test keeps bind from being called for it.
bool loopbackPortFree(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Returns the first port and the number of ports, or nullopt with the reason in why, which may be
// null. With the range 32768-60999 the result is 20000 and 12768 ports. With 1024-60999 nothing
// lies below, so it is 61000 and 4536 ports. With 1024-65535 there is no room on either side.
std::optional<std::pair<std::uint16_t, unsigned>> portsOutsideEphemeralRange(std::string* why) {
    // The tests' fixed ports lie below 20000; the range used is what lies between them and the
    // ephemeral range, or above it.
    constexpr unsigned kFirst = 20000, kLast = 65535, kEnough = 1000;
    const auto [low, high] = ephemeralPorts();
    // The comparison comes before the subtraction because the numbers are unsigned: a low end
    // under 20000 would wrap to a huge count.
    unsigned first = kFirst, count = low > kFirst ? low - kFirst : 0;
    // The upper side is tried only when the lower one is too small. max keeps the start at 20000
    // when the whole ephemeral range ends below that, and the + 1 counts port 65535 itself.
    if (count < kEnough && high < kLast) first = std::max(kFirst, high + 1), count = kLast + 1 - first;
    if (count >= kEnough) return std::pair{static_cast<std::uint16_t>(first), count};
    if (why) {
        *why = "the kernel's ephemeral range (" + std::to_string(low) + "-" + std::to_string(high) +
               " in /proc/sys/net/ipv4/ip_local_port_range) leaves fewer than " + std::to_string(kEnough) +
               " ports of " + std::to_string(kFirst) + "-" + std::to_string(kLast) + " outside it";
    }
    return std::nullopt;
}

// Prefers ports that the kernel does not hand out by itself, so a peer binding port 0 cannot be
// given the one returned here. The kernel's own choice is the fallback when no such room exists or
// every port in it is taken; why then holds the matching reason.
std::uint16_t freeLoopbackPort() {
    std::string why;
    if (const auto room = portsOutsideEphemeralRange(&why)) {
        const auto [first, count] = *room;
        // Each process starts at a place of its own and goes on from there, so processes that run
        // side by side rarely meet and one process never meets itself.
        static std::atomic<unsigned> next{std::random_device{}()};
        // One round over the room at most, so a full range ends in the fallback and not in an
        // endless loop.
        for (unsigned tries = 0; tries < count; ++tries) {
            // The counter may grow without limit, as the remainder brings it back into the room:
            // with first 20000 and count 12768, a counter of 12770 gives port 20002.
            const auto port = static_cast<std::uint16_t>(first + next.fetch_add(1) % count);
            if (loopbackPortFree(port)) return port;
        }
        why = "none of the ports " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
              " outside the kernel's ephemeral range is free";
    }
    // One of the kernel's, free now: a peer that binds port 0 meanwhile may be given it too, and
    // the program the port is meant for then finds it held. Said once, for a test that fails so.
    static std::once_flag told;
    std::call_once(told, [&] {
        std::fprintf(stderr, "freeLoopbackPort: %s, so the ports given are the kernel's own, which a peer binding port 0 "
                             "may take first\n", why.c_str());
    });
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

// Gives the uid and name of an account that is not root. An ordinary user gets its own, while a
// run as root gets uid 65534, with the name the account database has for it or "nobody".
std::pair<std::uint32_t, std::string> sessionAccount() {
    if (::geteuid() != 0) return {static_cast<std::uint32_t>(::geteuid()), currentAccountName()};
    const passwd* entry = ::getpwuid(65534);
    return {65534u, entry && entry->pw_name ? entry->pw_name : "nobody"};
}

std::string currentAccountName() {
    const passwd* pw = ::getpwuid(::geteuid());
    // The name is copied into the returned string, since getpwuid's result may be overwritten by
    // the next lookup.
    return pw && pw->pw_name ? pw->pw_name : "user";
}

void killProgramsUnder(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        // Only directories named by digits alone are processes; this also keeps stoi below from
        // meeting other text.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A successful read clears ec, so one process whose link cannot be read does not hide
        // those after it.
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        // Matching on the program's path spares tools installed elsewhere, even if they were
        // started with a file from the folder. The slash keeps folders with a longer name of the
        // same beginning out.
        if (!ec && exe.string().rfind(folder.string() + "/", 0) == 0) ::kill(std::stoi(pid), SIGKILL);
    }
}

json simPcRadios() {
    return {{"bluetooth", {{"address", "02:48:42:00:00:01"}}},
            {"adapters",
             {{{"name", "{sim-bluetooth-pan}"},
               {"description", "Bluetooth Device (Personal Area Network)"},
               {"mac", "02:48:42:00:00:01"},
               {"up", false}}}},
            {"wlan", {{"interfaces", {{{"guid", "{5a0e3f4c-0000-4000-8000-000000000001}"}}}}}},
            {"hotspot", {{"internet", true}}}};
}

// An empty bluetooth gives a phone known by its LAN address only: the field becomes null and
// btSwitch 0. With an address given, the field holds it and btSwitch is 1.
json rememberedPhoneList(const std::string& openId, const std::string& address, const std::string& bluetooth) {
    const json entry = {{"userId", openId},
                        {"bizInfo", {{"conn_base", {{"businessId", "pock5-remembered"}, {"cloudConnectionSupported", true}}}}},
                        {"ext", json::object()},
                        {"deviceId", "cloud-pocket-5"},
                        {"type", 1},
                        {"name", demo::kRememberedPhone},
                        {"bluetooth", bluetooth.empty() ? json(nullptr) : json(bluetooth)},
                        {"company", "osko"},
                        {"model", demo::kModel},
                        {"reportTime", "2026-12-01 10:00:00"},
                        {"inets", {{{"inet", "198.51.100.7"}, {"localInet", address}, {"netmark", "255.0.0.0"}, {"ssid", "HomeNet"}}}},
                        {"btSwitch", bluetooth.empty() ? 0 : 1},
                        {"wifiSwitch", 1}};
    return {{"code", 0}, {"msg", "ok"}, {"data", {entry}}};
}

bool FakeClient::saw(const std::string& uri) const {
    // The whole recorded uri must be equal, unlike the prefix match FakeClient's own script uses
    // for /isConnectBusy.
    for (const auto& s : peer.seen()) {
        if (s.uri == uri) return true;
    }
    return false;
}

BuiltServiceRun::BuiltServiceRun(std::string servicePath, std::string regPath, bool simulatedWorld)
    : servicePath_(std::move(servicePath)), regPath_(std::move(regPath)) {
    fs::create_directories(appData_);
    env_ = {{"HARBO_STATE_DIR", state_.path().string()},
            {"HARBO_SYSTEMD_DIR", (state_.path() / "units").string()},
            {"HARBO_SYSTEMCTL", "/bin/true"},
            {"HARBO_PORT_COMMAND", std::to_string(freeLoopbackPort())},
            {"HARBO_PORT_KAPO", std::to_string(kapo.peer.port())},
            {"HARBO_PORT_TARNBOX", std::to_string(suite.peer.port())},
            {"HARBO_ADAPTERS", "none"},
            {"HARBO_PROCESSES", "state"},
            {"HARBO_USER", currentAccountName()},
            {"QT_QPA_PLATFORM", "offscreen"}};
    // Without this variable the service is not pointed at a world file, even if start(world)
    // writes one.
    if (simulatedWorld) env_["HARBO_SIM_WORLD"] = worldFile_.string();
}

BuiltServiceRun::~BuiltServiceRun() {
    // Waits only if the signal could be sent. The sweep of the state folder follows once the
    // service can start nothing more.
    if (service_ && service_->signal(SIGKILL)) service_->wait(std::chrono::seconds(10));
    killProgramsUnder(state_.path());
}

// Gives the account, or the current one when none is named, a home inside the state folder. The
// system's /etc/passwd is only read: an edited copy is written to the state folder and noted in
// overlays_, which relaunch passes on with the service. Call it before the launch that is meant to
// see the home.
fs::path BuiltServiceRun::giveAccountAHome(std::optional<std::uint32_t> account) {
    const fs::path home = state_.path() / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    const std::uint32_t owner = account.value_or(static_cast<std::uint32_t>(::geteuid()));
    const std::string uid = std::to_string(owner);
    std::ostringstream db;
    bool found = false;
    std::istringstream in(readFile("/etc/passwd"));
    for (std::string line; std::getline(in, line);) {
        // name:password:uid:gid:comment:home:shell
        std::vector<std::size_t> colons;
        // Seven fields have six colons; a line with another number is copied unchanged.
        for (std::size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) colons.push_back(at);
        // In demo:x:1000:1000::/home/demo:/bin/sh the colons 1 and 2 (counted from 0) stand at 6
        // and 11, so substr(7, 4) gives 1000. Only the first line with the uid is changed, which
        // is the one a lookup in the file finds.
        if (!found && colons.size() == 6 && line.substr(colons[1] + 1, colons[2] - colons[1] - 1) == uid) {
            // Keeps everything up to and including colon 4 and from colon 5 on, so just the home
            // between them is replaced.
            line = line.substr(0, colons[4] + 1) + home.string() + line.substr(colons[5]);
            found = true;
        }
        db << line << "\n";
    }
    // An account that does not come from this file, for example one from a directory service, has
    // no line to edit and gets one appended.
    if (!found) db << currentAccountName() << ":x:" << uid << ":" << ::getegid() << "::" << home.string() << ":/bin/sh\n";
    std::ofstream(state_.path() / "passwd") << db.str();
    overlays_ = {{(state_.path() / "passwd").string(), "/etc/passwd"}};
    // The home is open to its owner alone, so another account must own it to use it, and must be
    // able to pass through the state folder above it. Changing the owner needs privileges; a
    // failure throws here instead of surfacing later as an unusable home.
    if (owner != static_cast<std::uint32_t>(::geteuid())) {
        openStateFolderTo(owner);
        if (::chown(home.c_str(), owner, owner) != 0) throw std::runtime_error("the home cannot be given to " + uid);
    }
    return home;
}

void BuiltServiceRun::openStateFolderTo(std::uint32_t /*uid*/) {
    // Others may pass through (not list): the programs started for the account reach their files.
    fs::permissions(state_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
}

int BuiltServiceRun::reg(std::vector<std::string> args) {
    args.insert(args.begin(), regPath_);
    return runProgram(args, env_).exitCode;
}

// Writes the world file in full, with the report's path added to this function's own copy, before
// anything is launched. Use the overload without arguments to keep an existing file or to run
// without one.
bool BuiltServiceRun::start(json world) {
    world["phoneReport"] = report().string();
    std::ofstream(worldFile_) << world.dump();
    return start();
}

bool BuiltServiceRun::start() {
    // The checks run in order and stop at the first failure, so the service is not launched on a
    // half-made registration.
    if (reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d", appData_.string(), "/reg:32", "/f"}) != 0 ||
        reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/f"}) != 0 ||
        runProgram({servicePath_, "/RegServer"}, env_).exitCode != 0)
        return false;
    relaunch();
    std::smatch m;
    // The match refers into this string, so it has to outlive the lambda for m[1] to be read
    // below.
    std::string text;
    if (!waitUntil([&] {
            text = log();
            return std::regex_search(text, m, std::regex("http server listening on 127\\.0\\.0\\.1:([0-9]+)"));
        }, std::chrono::seconds(60)))
        return false;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    return true;
}

// Only notes the wish; relaunch carries it out. A negative fd means that no listener is passed.
void BuiltServiceRun::passListener(int fd, bool forAnotherProcess, bool handOver) {
    passedFd_ = fd;
    passedToAnother_ = forAnotherProcess;
    handOver_ = handOver;
}

// Launches the service without registering it again and without reading the port anew, so port_
// keeps the value of the last start. The new process is made before service_ lets go of the old
// one, so end the old one first with stop or signalAndWait.
void BuiltServiceRun::relaunch() {
    std::vector<std::string> argv{servicePath_};
    // Stays -1 when no listener is passed, which tells the code after the launch that there is no
    // flag to restore.
    int flags = -1;
    if (passedFd_ >= 0) {
        // A shell moves the socket to descriptor 3 and names the process it becomes (its own pid,
        // which exec keeps), as the service manager does.
        const std::string fd = std::to_string(passedFd_);
        // Descriptor 7 gives "exec 3<&7 7<&-; ", a copy to 3 followed by closing the original. For
        // 3 itself the text stays empty, because the same commands would close the socket just
        // passed.
        const std::string move = passedFd_ == 3 ? std::string() : "exec 3<&" + fd + " " + fd + "<&-; ";
        // The path follows the script as $0 and is not pasted into it, so spaces or quotes in it
        // need no escaping. Naming pid 1 in LISTEN_PID makes the socket look meant for another
        // process, which a service following the protocol has to leave alone.
        argv = {"/bin/bash", "-c",
                move + "LISTEN_PID=" + (passedToAnother_ ? "1" : "$$") + " LISTEN_FDS=1 exec \"$0\"", servicePath_};
        // Inherited by this one child only: the test starts its children from one thread.
        flags = ::fcntl(passedFd_, F_GETFD);
        ::fcntl(passedFd_, F_SETFD, flags & ~FD_CLOEXEC);
    }
    service_ = std::make_unique<BackgroundProcess>(argv, env_, (state_.path() / "svc").string(), overlays_);
    // Close-on-exec is set again once the child has its copy; otherwise later children would
    // inherit the listener and keep its port open.
    if (flags >= 0) ::fcntl(passedFd_, F_SETFD, flags | FD_CLOEXEC);
    // After a hand-over this process no longer keeps the listener open, and the next relaunch
    // passes none. Without it the same descriptor is passed at each relaunch.
    if (passedFd_ >= 0 && handOver_) {
        ::close(passedFd_);
        passedFd_ = -1;
    }
}

std::string BuiltServiceRun::log() const { return readFile(todaysServiceLog(appData_)); }

json BuiltServiceRun::call(const json& request) const {
    const std::string body = request.dump();
    // The request body is the payload's length in bytes, '#', and the payload; the reply is read
    // the same way, from after its first '#'.
    const std::string framed =
        localhttp::rawExchange(port_, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body,
                                                             {"Connection: close"}))
            .body;
    // A reply that is not JSON becomes a discarded value, so the caller sees no parse exception.
    // With no '#' in the reply the parse starts at position 0.
    return json::parse(framed.substr(framed.find('#') + 1), nullptr, false);
}

std::vector<json> BuiltServiceRun::received(const std::string& phone) const {
    std::vector<json> out;
    std::istringstream in(readFile(report()));
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        // Lines that do not parse, such as a last one still being written, are no objects and drop
        // out. An object without a phone compares as null and does not match either.
        if (j.is_object() && j["phone"] == phone) out.push_back(std::move(j));
    }
    return out;
}

// Leaves service_ in place even when the process has ended, so its error output can still be read
// through it. nullopt means either that there was nothing to signal or that the time ran out.
std::optional<int> BuiltServiceRun::signalAndWait(int sig, std::chrono::milliseconds bound) {
    if (!service_ || !service_->signal(sig)) return std::nullopt;
    return service_->wait(bound);
}

std::optional<int> BuiltServiceRun::stop(int sig, std::chrono::milliseconds bound) {
    const auto status = signalAndWait(sig, bound);
    // Let go only once it has ended: after a time-out, stop can be called again with a stronger
    // signal.
    if (status) service_.reset();
    return status;
}

// The addresses are captured by value because the center answers requests long after the
// constructor's arguments are gone. Only /device/list gets the phone list; other requests get the
// center's plain ok.
RememberedRoad::RememberedRoad(BuiltServiceRun& run, const std::string& phoneAddress, const std::string& phoneBluetooth)
    : center(&centertest::centerCertificate(), [phoneAddress, phoneBluetooth](const localhttp::FakeHttpPeer::Seen& seen) {
          if (seen.uri == "/device/list")
              return localhttp::FakeHttpPeer::Answer{
                  200, rememberedPhoneList(kOpenId, phoneAddress, phoneBluetooth).dump()};
          return centertest::FakeCenter::ok();
      }) {
    // Replaces the script the suite's peer was made with, so /isConnectBusy now gets just the
    // success code, without its data.
    run.suite.peer.setScript([](const localhttp::FakeHttpPeer::Seen& seen) {
        if (seen.uri == "/pcDeviceInfo")
            return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"deviceId":"pc-device-7","version":"3.3.1.0"}})"};
        if (seen.uri == "/connectDevice")
            return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"code":0,"reason":"OK"}})"};
        return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
    });
    const fs::path install = centertest::writeSuiteHostFile(run.state(), center.url());
    // A failed registration does not throw; the test has to check registered before it relies on
    // the center being found.
    registered = run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}) == 0;
    // This is the certificate the center itself was set up with, so the service can verify its TLS
    // connection.
    run.env()["HARBO_CENTER_CA_FILE"] = centertest::centerCertificate().cert.string();
    run.env()["HARBO_PORT_LAN"] = std::to_string(lanPort);
}

json RememberedRoad::lanAdapter() {
    return {{"name", "sim-eth"},
            {"description", "Simulated Ethernet Adapter"},
            {"type", "ethernet"},
            {"mac", "02:48:42:00:00:24"},
            {"ipv4", {"127.0.24.1/24"}},
            {"up", true}};
}

// Returns an empty string on success and otherwise a text for the test's failure message. The
// account is changed only after the log shows the device list event, which serves as the sign that
// start-up is over; the service must have been started before.
std::string RememberedRoad::signIn(BuiltServiceRun& run) const {
    if (!waitUntil([&] { return run.log().find("notifySubscribers event is: DeviceListUpdate") != std::string::npos; },
                   std::chrono::seconds(60)))
        return "the start-up did not end";
    const json reply = run.call({{"cmd", "accountChange"}, {"args", {kOpenId, kToken, "138****5678", run.state().string()}}});
    if (reply["error"] != 0) return "accountChange: " + reply.dump();
    return "";
}

}  // namespace platform::testing
