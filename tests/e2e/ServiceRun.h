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
        if (service_) {
            service_->signal(SIGKILL);
            service_->wait(10s);
        }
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
