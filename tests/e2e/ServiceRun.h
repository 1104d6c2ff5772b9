#pragma once
// One run of the built harboService as a child process, for the end-to-end suites: a state folder
// of its own, a free command port, fake PC-client servers, stand-in PC programs, its log.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "DemoPhones.h"
#include "FakeConnectionCenter.h"
#include "LocalHttpSupport.h"
#include "TestPlatform.h"

namespace e2e {

using nlohmann::json;
using namespace platform::testing;

// How many lines of text begin with prefix.
inline std::size_t linesStartingWith(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The hotspot profile's uuid, as the service names its own access point to NetworkManager.
constexpr const char* kHotspotUuid = "6cd33f5c-1d33-4099-bcde-8fded653e1b5";

// A TCP port of 127.0.0.1 free now. The command port is given to the service rather than left
// to it: the programs it starts for the user (LinkGlance) answer on the port of its settings.
inline std::uint16_t freeCommandPort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

inline std::string accountName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_name ? pw->pw_name : "user";
}

// The simulated PC's radios: a Bluetooth adapter with its network adapter, a Wi-Fi interface, a
// hotspot with an internet connection.
const json kPcRadios = {{"bluetooth", {{"address", "02:48:42:00:00:01"}}},
                        {"adapters",
                         {{{"name", "{sim-bluetooth-pan}"},
                           {"description", "Bluetooth Device (Personal Area Network)"},
                           {"mac", "02:48:42:00:00:01"},
                           {"up", false}}}},
                        {"wlan", {{"interfaces", {{{"guid", "{5a0e3f4c-0000-4000-8000-000000000001}"}}}}}},
                        {"hotspot", {{"internet", true}}}};

// The PC's account as the PC suite tells the service of it; a remembered phone is the same
// account's and answers the PC's handshake with its open id.
const std::string kOpenId = "open-id-of-the-account";
const std::string kToken = "token-of-the-account";

// The connection center's "/device/list" reply: one phone of the account, reachable on its LAN
// address. Its business id's first four bytes ("pock") make its id, kRememberedId.
inline json rememberedList(const std::string& address) {
    const json entry = {{"userId", kOpenId},
                        {"bizInfo", {{"conn_base", {{"businessId", "pock5-remembered"}, {"cloudConnectionSupported", true}}}}},
                        {"ext", json::object()},
                        {"deviceId", "cloud-pocket-5"},
                        {"type", 1},
                        {"name", demo::kRememberedPhone},
                        {"bluetooth", nullptr},
                        {"company", "osko"},
                        {"model", demo::kModel},
                        {"reportTime", "2026-12-01 10:00:00"},
                        {"inets", {{{"inet", "198.51.100.7"}, {"localInet", address}, {"netmark", "255.0.0.0"}, {"ssid", "HomeNet"}}}},
                        {"btSwitch", 0},
                        {"wifiSwitch", 1}};
    return {{"code", 0}, {"msg", "ok"}, {"data", {entry}}};
}
const std::string kRememberedId = "706f636b";

// A PC client's local server: records what it is sent and answers as the PC suite does when free.
struct FakeClient {
    localhttp::FakeHttpPeer peer{[](const localhttp::FakeHttpPeer::Seen& seen) {
        if (seen.uri.rfind("/isConnectBusy", 0) == 0)
            return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"isConnectBusy":false}})"};
        return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
    }};
    bool saw(const std::string& uri) const {
        for (const auto& s : peer.seen()) {
            if (s.uri == uri) return true;
        }
        return false;
    }
};

// Ends every program still running from below folder (a prompt nobody answered, a stand-in client).
inline void killProgramsUnder(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (!ec && exe.string().rfind(folder.string() + "/", 0) == 0) ::kill(std::stoi(pid), SIGKILL);
    }
}

// One run of the service on a state folder of its own, with a world file.
class ServiceRun {
public:
    // simulatedWorld: the run plays the PC of a world file (start(world)); without it the service
    // runs on the machine's system services (start()).
    explicit ServiceRun(bool simulatedWorld = true) {
        fs::create_directories(appData_);
        env_ = {{"HARBO_STATE_DIR", state_.path().string()},
                {"HARBO_SYSTEMD_DIR", (state_.path() / "units").string()},
                {"HARBO_SYSTEMCTL", "/bin/true"},
                {"HARBO_PORT_COMMAND", std::to_string(freeCommandPort())},
                {"HARBO_PORT_KAPO", std::to_string(kapo.peer.port())},
                {"HARBO_PORT_TARNBOX", std::to_string(suite.peer.port())},
                {"HARBO_ADAPTERS", "none"},
                {"HARBO_PROCESSES", "state"},
                {"HARBO_USER", accountName()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"HARBO_SIM_WORLD", worldFile_.string()}};
        if (!simulatedWorld) env_.erase("HARBO_SIM_WORLD");
    }
    // The test's own account gets a home of its own in the state folder for this run: the service
    // runs in a mount namespace of its own whose user database (/etc/passwd) gives the account
    // that home, so what the service and the programs it starts for the account's session write
    // into the account's folders stays in the test's folder. The home's path.
    fs::path giveAccountAHome() {
        const fs::path home = state_.path() / "home";
        fs::create_directories(home);
        fs::permissions(home, fs::perms::owner_all);
        const std::string uid = std::to_string(::geteuid());
        std::ostringstream db;
        bool found = false;
        std::istringstream in(readFile("/etc/passwd"));
        for (std::string line; std::getline(in, line);) {
            // name:password:uid:gid:comment:home:shell
            std::vector<std::size_t> colons;
            for (std::size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) colons.push_back(at);
            if (!found && colons.size() == 6 && line.substr(colons[1] + 1, colons[2] - colons[1] - 1) == uid) {
                line = line.substr(0, colons[4] + 1) + home.string() + line.substr(colons[5]);
                found = true;
            }
            db << line << "\n";
        }
        if (!found) db << accountName() << ":x:" << uid << ":" << ::getegid() << "::" << home.string() << ":/bin/sh\n";
        std::ofstream(state_.path() / "passwd") << db.str();
        overlays_ = {{(state_.path() / "passwd").string(), "/etc/passwd"}};
        return home;
    }
    pid_t pid() const { return service_ ? service_->pid() : -1; }
    ~ServiceRun() {
        if (service_ && service_->signal(SIGKILL)) service_->wait(10s);
        killProgramsUnder(state_.path());
    }

    const fs::path& state() const { return state_.path(); }
    fs::path report() const { return state_.path() / "phones.jsonl"; }
    std::map<std::string, std::string>& env() { return env_; }
    int reg(std::vector<std::string> args) {
        args.insert(args.begin(), HARBO_REG_PATH);
        return runProgram(args, env_).exitCode;
    }
    // Writes the world (with the phones' report in the state folder), registers the service and
    // starts it; false when it does not come to answer on its command port.
    bool start(json world) {
        world["phoneReport"] = report().string();
        std::ofstream(worldFile_) << world.dump();
        return start();
    }
    // Registers the service and starts it on the environment as it stands.
    bool start() {
        if (reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d", appData_.string(), "/reg:32", "/f"}) != 0 ||
            reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/f"}) != 0 ||
            runProgram({HARBO_SERVICE_PATH, "/RegServer"}, env_).exitCode != 0)
            return false;
        service_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{HARBO_SERVICE_PATH}, env_,
                                                       (state_.path() / "svc").string(), overlays_);
        std::smatch m;
        std::string text;
        if (!waitUntil([&] {
                text = log();
                return std::regex_search(text, m, std::regex("http server listening on 127\\.0\\.0\\.1:([0-9]+)"));
            }, 60s))
            return false;
        port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        return true;
    }
    // Sends sig and waits at most bound for the service's end: its wait status, nullopt when it
    // still runs.
    std::optional<int> signalAndWait(int sig, std::chrono::milliseconds bound) {
        if (!service_ || !service_->signal(sig)) return std::nullopt;
        return service_->wait(bound);
    }
    std::string log() const { return readFile(todaysServiceLog(appData_)); }
    std::string err() const { return service_ ? service_->err() : ""; }
    json call(const json& request) const {
        const std::string body = request.dump();
        const std::string framed =
            localhttp::rawExchange(port_, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body,
                                                                 {"Connection: close"}))
                .body;
        return json::parse(framed.substr(framed.find('#') + 1), nullptr, false);
    }
    // What a phone received, in order.
    std::vector<json> received(const std::string& phone) const {
        std::vector<json> out;
        std::istringstream in(readFile(report()));
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j["phone"] == phone) out.push_back(std::move(j));
        }
        return out;
    }
    // SIGTERM, a prompt exit 0, and the stop sequence's last line.
    void stopsCleanly() {
        ASSERT_TRUE(service_->signal(SIGTERM));
        const auto status = service_->wait(30s);
        ASSERT_TRUE(status.has_value()) << "did not stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_NE(log().find("OnStop end ..."), std::string::npos);
        service_.reset();
    }

    FakeClient kapo;
    FakeClient suite;

private:
    TempDir state_;
    fs::path appData_ = state_.path() / "appdata";
    fs::path worldFile_ = state_.path() / "sim-world.json";
    std::map<std::string, std::string> env_;
    std::vector<FileOverlay> overlays_;
    std::unique_ptr<BackgroundProcess> service_;
    std::uint16_t port_ = 0;
};

// The remembered phones' road around a run: a connection center that lists the phone at its
// address, named in the PC suite's "switch_host.ini" and trusted through the service's CA setting;
// the PC suite, which knows the PC's device id and agrees to a phone's request to connect; a LAN
// port of the run's own, on which the PC dials the phone.
struct RememberedRoad {
    RememberedRoad(ServiceRun& run, const std::string& phoneAddress)
        : center(&centertest::centerCertificate(), [phoneAddress](const localhttp::FakeHttpPeer::Seen& seen) {
              if (seen.uri == "/device/list") return localhttp::FakeHttpPeer::Answer{200, rememberedList(phoneAddress).dump()};
              return centertest::FakeCenter::ok();
          }) {
        run.suite.peer.setScript([](const localhttp::FakeHttpPeer::Seen& seen) {
            if (seen.uri == "/pcDeviceInfo")
                return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"deviceId":"pc-device-7","version":"3.3.1.0"}})"};
            if (seen.uri == "/connectDevice")
                return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"code":0,"reason":"OK"}})"};
            return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000"})"};
        });
        const fs::path install = centertest::writeSuiteHostFile(run.state(), center.url());
        registered = run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}) == 0;
        run.env()["HARBO_CENTER_CA_FILE"] = centertest::centerCertificate().cert.string();
        run.env()["HARBO_PORT_LAN"] = std::to_string(lanPort);
    }
    // Once the started service listens for account events (the end of its start-up), the user signs
    // in on the PC suite: the service reports the PC and fetches the account's phones.
    ::testing::AssertionResult signIn(ServiceRun& run) const {
        if (!waitUntil([&] { return run.log().find("notifySubscribers event is: DeviceListUpdate") != std::string::npos; }, 60s))
            return ::testing::AssertionFailure() << "the start-up did not end\n" << run.log();
        const json reply = run.call({{"cmd", "accountChange"}, {"args", {kOpenId, kToken, "138****5678", run.state().string()}}});
        if (reply["error"] != 0) return ::testing::AssertionFailure() << reply.dump();
        return ::testing::AssertionSuccess();
    }

    // The PC's LAN in the world file: the phones' addresses (127.0.24.x) lie in the subnet of its
    // Ethernet adapter, as the address of a phone the PC dials must (the adapter's own address ends
    // in .1, so the service runs no discovery on it).
    static json lanAdapter() {
        return {{"name", "sim-eth"},
                {"description", "Simulated Ethernet Adapter"},
                {"type", "ethernet"},
                {"mac", "02:48:42:00:00:24"},
                {"ipv4", {"127.0.24.1/24"}},
                {"up", true}};
    }

    centertest::FakeCenter center;
    std::uint16_t lanPort = freeCommandPort();
    bool registered = false;
};

// A stand-in program under a PC client's file name: writes its arguments, one a line, and its
// user id last, to <file>.args (whole, by a rename) in the state folder, then ends.
inline void installStandIn(const fs::path& program) {
    fs::create_directories(program.parent_path());
    std::ofstream script(program);
    const std::string out = "$HARBO_STATE_DIR/" + program.filename().string() + ".args";
    script << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; id -u; } > \"" << out << ".new\"\n"
           << "mv \"" << out << ".new\" \"" << out << "\"\n";
    script.close();
    fs::permissions(program, fs::perms::owner_all);
}

// The arguments of the stand-in's last start (its user id last), once it has started.
inline std::vector<std::string> standInStart(const fs::path& state, const std::string& program) {
    const fs::path file = state / (program + ".args");
    if (!waitUntil([&] { return fs::exists(file); }, 90s)) return {};
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace e2e
