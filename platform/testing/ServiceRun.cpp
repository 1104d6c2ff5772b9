/*
 * Runs the service program on a state folder of its own and talks to it as its clients and phones
 * would. The constructor prepares the environment, and start writes the simulated world, registers
 * the service, launches it and reads its port from the log. Only after start has succeeded does
 * call have a port to connect to. What the phones got comes back through a report file of JSON
 * lines, and stop or the destructor ends the process.
 */
#include "ServiceRun.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace platform::testing {

// Port 0 lets the kernel choose. The socket closes on return, so the number is free at that moment
// but not reserved.
std::uint16_t freeLoopbackPort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

std::string currentAccountName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_name ? pw->pw_name : "user";
}

void killProgramsUnder(const fs::path& folder) {
    std::error_code ec;
    // With an error code given, an unreadable /proc yields an empty loop instead of an exception.
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        // The added slash keeps a folder such as /tmp/a from matching programs in /tmp/ab. A link
        // that could not be read, as for a process already gone, is skipped through ec.
        if (!ec && exe.string().rfind(folder.string() + "/", 0) == 0) ::kill(std::stoi(pid), SIGKILL);
    }
}

// The network adapter carries the same address as the Bluetooth radio and starts out down.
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

json rememberedPhoneList(const std::string& openId, const std::string& address) {
    const json entry = {{"userId", openId},
                        {"bizInfo", {{"conn_base", {{"businessId", "pock5-remembered"}, {"cloudConnectionSupported", true}}}}},
                        {"ext", json::object()},
                        {"deviceId", "cloud-pocket-5"},
                        {"type", 1},
                        {"name", "Pocket 5"},
                        {"bluetooth", nullptr},
                        {"company", "osko"},
                        {"model", "P5"},
                        {"reportTime", "2026-12-01 10:00:00"},
                        {"inets", {{{"inet", "198.51.100.7"}, {"localInet", address}, {"netmark", "255.0.0.0"}, {"ssid", "HomeNet"}}}},
                        {"btSwitch", 0},
                        {"wifiSwitch", 1}};
    // The braces round entry make data a list of one phone, not the phone object itself.
    return {{"code", 0}, {"msg", "ok"}, {"data", {entry}}};
}

bool FakeClient::saw(const std::string& uri) const {
    for (const auto& s : peer.seen()) {
        if (s.uri == uri) return true;
    }
    return false;
}

ServiceRun::ServiceRun(std::string servicePath, std::string regPath)
    : servicePath_(std::move(servicePath)), regPath_(std::move(regPath)) {
    fs::create_directories(appData_);
    // The two fake clients are members that already listen here, so their real ports can be handed
    // to the service.
    env_ = {{"HARBO_STATE_DIR", state_.path().string()},
            {"HARBO_SYSTEMD_DIR", (state_.path() / "units").string()},
            {"HARBO_SYSTEMCTL", "/bin/true"},
            {"HARBO_PORT_COMMAND", std::to_string(freeLoopbackPort())},
            {"HARBO_PORT_KAPO", std::to_string(kapo.peer.port())},
            {"HARBO_PORT_TARNBOX", std::to_string(suite.peer.port())},
            {"HARBO_ADAPTERS", "none"},
            {"HARBO_PROCESSES", "state"},
            {"HARBO_USER", currentAccountName()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"HARBO_SIM_WORLD", (state_.path() / "sim-world.json").string()}};
}

ServiceRun::~ServiceRun() {
    if (service_) {
        // The service goes first, so it cannot start further programs while the folder's processes
        // are being swept.
        service_->signal(SIGKILL);
        service_->wait(std::chrono::seconds(10));
    }
    killProgramsUnder(state_.path());
}

int ServiceRun::reg(std::vector<std::string> args) {
    args.insert(args.begin(), regPath_);
    return runProgram(args, env_).exitCode;
}

bool ServiceRun::start(json world) {
    // The world is taken by value, so this addition does not reach the caller's copy.
    world["phoneReport"] = report().string();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // service reads it.
    std::ofstream(env_["HARBO_SIM_WORLD"]) << world.dump();
    if (reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d", appData_.string(), "/reg:32", "/f"}) != 0 ||
        reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/f"}) != 0 ||
        runProgram({servicePath_, "/RegServer"}, env_).exitCode != 0)
        return false;
    service_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{servicePath_}, env_,
                                                   (state_.path() / "svc").string());
    std::smatch m;
    // Lives outside the lambda because the match holds iterators into it and is read after the
    // wait.
    std::string text;
    if (!waitUntil([&] {
            text = log();
            return std::regex_search(text, m, std::regex("http server listening on 127\\.0\\.0\\.1:([0-9]+)"));
        }, std::chrono::seconds(60)))
        return false;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    return true;
}

std::string ServiceRun::log() const { return readFile(todaysServiceLog(appData_)); }

json ServiceRun::call(const json& request) const {
    const std::string body = request.dump();
    // Commands are framed as length, '#', payload: {"cmd":"x"} is sent as 11#{"cmd":"x"}.
    const std::string framed =
        localhttp::rawExchange(port_, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body,
                                                             {"Connection: close"}))
            .body;
    // Without a '#', find gives npos and adding 1 wraps to 0, so the whole body is parsed. Text
    // that is not JSON gives a discarded value, not an exception.
    return json::parse(framed.substr(framed.find('#') + 1), nullptr, false);
}

std::vector<json> ServiceRun::received(const std::string& phone) const {
    std::vector<json> out;
    std::istringstream in(readFile(report()));
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        // The object check must come first, since indexing another kind of value by name throws. A
        // discarded line, such as one only half written, is passed over here.
        if (j.is_object() && j["phone"] == phone) out.push_back(std::move(j));
    }
    return out;
}

std::optional<int> ServiceRun::stop(int signal, std::chrono::milliseconds timeout) {
    if (!service_ || !service_->signal(signal)) return std::nullopt;
    const auto status = service_->wait(timeout);
    // After a time-out the process is kept, so a later stop or the destructor can still end it.
    if (status) service_.reset();
    return status;
}

}  // namespace platform::testing
