// The demo as scripts/run.sh sets it up: its state folder seeded by scripts/demo-seed.sh, the
// stand-in connection center and PC suite of harbo-demo, and harboService on ports other than the
// defaults, in a network namespace of the test's own. Every road of the demo meets the service;
// and one service per state folder, a command port that is taken, a start-up world the service
// cannot meet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>

#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "Acl.h"
#include "ChildProcess.h"
#include "DemoPhones.h"
#include "LocalHttpSupport.h"
#include "NetNamespaceSupport.h"
#include "RequiredSkip.h"
#include "PlantedPlaces.h"
#include "ServiceRun.h"
#include "TestPlatform.h"

using nlohmann::json;
using namespace platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

namespace {

// One run of the demo on a state folder of its own.
class DemoRun {
public:
    explicit DemoRun(std::map<std::string, std::string> ports) {
        env_ = {{"HARBO_STATE_DIR", state_.path().string()},
                {"HARBO_BUILD_DIR", HARBO_BUILD_DIR},
                {"HARBO_SYSTEMD_DIR", (state_.path() / "units").string()},
                {"HARBO_SYSTEMCTL", "/bin/true"},
                {"HARBO_ADAPTERS", "none"},
                {"HARBO_PROCESSES", "state"},
                {"HARBO_USER", currentAccountName()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"HARBO_SIM_WORLD", (state_.path() / "sim-world.json").string()},
                {"HARBO_CENTER_CA_FILE", (state_.path() / "demo-center" / "center.pem").string()}};
        for (auto& [k, v] : ports) env_[k] = v;
    }
    ~DemoRun() {
        if (service_ && service_->signal(SIGKILL)) service_->wait(10s);
        service_.reset();
        center_.reset();
        suiteProgram_.reset();
        killProgramsUnder(state_.path());
    }

    const fs::path& state() const { return state_.path(); }
    fs::path demo() const { return state_.path() / "demo"; }
    std::map<std::string, std::string>& env() { return env_; }
    BackgroundProcess& service() { return *service_; }
    pid_t centerPid() const { return center_ ? center_->pid() : -1; }

    // What scripts/run.sh does before it starts the service.
    ::testing::AssertionResult seedAndStartPeers() {
        const auto seeded = runProgram({HARBO_DEMO_SEED_SCRIPT}, env_, {}, 120s);
        if (seeded.exitCode != 0) return ::testing::AssertionFailure() << "seed: " << seeded.out << seeded.err;
        suiteProgram_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{(state_.path() / "tarnbox-install" / "tarnbox.exe").string(), "600"}, env_,
            (state_.path() / "tarnbox").string());
        center_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{HARBO_DEMO_PATH, "center"}, env_,
                                                      (state_.path() / "center").string());
        if (!waitUntil([&] { return fs::exists(state_.path() / "demo-center" / "center.url"); }, 30s))
            return ::testing::AssertionFailure() << "center: " << center_->out() << center_->err();
        return ::testing::AssertionSuccess();
    }
    // Starts the service and waits until its command port answers.
    bool startService() {
        service_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{HARBO_SERVICE_PATH}, env_,
                                                       (state_.path() / "svc").string());
        return waitUntil([&] { return call({{"event", "heartBeat"}, {"args", {0}}}).is_object(); }, 60s);
    }
    std::string log() const { return readFile(todaysServiceLog(state_.path() / "tarnbox-data")); }
    json call(const json& request) const {
        const std::string body = request.dump();
        const std::string framed =
            localhttp::rawExchange(static_cast<std::uint16_t>(std::stoi(env_.at("HARBO_PORT_COMMAND"))),
                                   localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body,
                                                          {"Connection: close"}))
                .body;
        return json::parse(framed.substr(framed.find('#') + 1), nullptr, false);
    }
    // The lines of the phones' report, the run's start line too.
    std::vector<json> report() const {
        std::vector<json> out;
        std::istringstream in(readFile(demo() / "phones.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
        return out;
    }
    bool phoneGot(const std::string& phone, const std::string& what) const {
        for (const auto& j : report()) {
            if (j.value("phone", "") == phone && j.value("what", "") == what) return true;
        }
        return false;
    }

private:
    TempDir state_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<BackgroundProcess> suiteProgram_;
    std::unique_ptr<BackgroundProcess> center_;
    std::unique_ptr<BackgroundProcess> service_;
};

// A log line without its time, process and thread: the same line written again reads the same.
std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> logLines(const std::string& text) {
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> out;
    const std::regex line(R"(^\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d+\]\[\w+\]:\[\d+\]\[\d+\](.*)$)");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::tm tm{};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        tm.tm_isdst = -1;
        out.emplace_back(std::chrono::system_clock::from_time_t(std::mktime(&tm)), m[7].str());
    }
    return out;
}

}  // namespace

TEST(DemoRun, TheSeededDemoMeetsTheServiceOnOtherPortsOnEveryRoadAndIdlesQuietly) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    DemoRun run({{"HARBO_PORT_COMMAND", "19297"},
                 {"HARBO_PORT_KAPO", "19298"},
                 {"HARBO_PORT_TARNBOX", "19299"},
                 {"HARBO_PORT_USAGE", "19997"},
                 {"HARBO_PORT_PUSH", "13701"},
                 {"HARBO_PORT_SSDP", "12300"},
                 {"HARBO_PORT_LAN", "10291"}});
    ASSERT_TRUE(run.seedAndStartPeers());
    // The seeded world names no port: nothing for the service to warn about.
    EXPECT_EQ(readFile(run.state() / "sim-world.json").find("Port"), std::string::npos);
    ASSERT_TRUE(run.startService()) << run.service().err();
    EXPECT_EQ(run.service().err().find("warning"), std::string::npos) << run.service().err();

    // The demo's phones come by themselves too (the classic one 5 s after the start, the
    // remembered one once pre-connected), and while one of them connects the service answers
    // every other connect "busy", as it does a PC client, which asks again. On a slow machine the
    // commands below meet them: they ask again as a client would.
    const auto connectOnceFree = [&](const json& command) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        json answer = run.call(command);
        while (answer.value("error_message", "") == "PC_STATE_BUSY" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(250ms);  // a client's pause before it asks again
            answer = run.call(command);
        }
        return answer;
    };

    // LAN: the tablet answers the PC's first advert and is listed; then it is connected on the
    // run's LAN port.
    ASSERT_TRUE(waitUntil([&] { return run.log().find("the ssdp advertisment deviceid was changed to") != std::string::npos; },
                          60s));
    json list;
    ASSERT_TRUE(waitUntil([&] {
        list = run.call({{"event", "SSDPQueryAll"}});
        return list["data"].is_array() && !list["data"].empty();
    }, 30s)) << list.dump() << run.log();
    EXPECT_EQ(list["data"][0]["deviceId"], demo::kLanTabletListedId);
    // Its name as the list shows a LAN phone's longer than six bytes: masked (README.md).
    EXPECT_EQ(list["data"][0]["deviceName"], "Dem****AN)");
    EXPECT_EQ(list["data"][0]["isDeviceNameFull"], false);
    json reply = connectOnceFree({{"event", "connectSSDP"}, {"args", {"127.0.0.3"}}});
    EXPECT_EQ(reply["error"], 0) << reply.dump();
    EXPECT_EQ(reply["data"], "127.0.0.3");

    // Remembered: the center listed the phone for the signed-in demo account (no sign-in needed),
    // the service pre-connected it, the phone asked to connect and the PC suite agreed; the PC
    // client connects it over the pre-connect channel.
    ASSERT_TRUE(waitUntil([&] { return run.phoneGot(demo::kRememberedPhone, "kind 27"); }, 60s))
        << readFile(run.demo() / "phones.jsonl") << readFile(run.demo() / "center.log") << run.log();
    EXPECT_TRUE(run.phoneGot(demo::kRememberedPhone, "kind 22"));
    EXPECT_TRUE(run.phoneGot(demo::kRememberedPhone, "asked"));
    const std::string center = readFile(run.demo() / "center.log");
    EXPECT_NE(center.find("GET /device/list (userId "), std::string::npos) << center;
    EXPECT_NE(center.find("-> 0, 1 phone(s)"), std::string::npos) << center;
    EXPECT_NE(readFile(run.demo() / "suite.log").find("POST /connectDevice phone 6d656d6f (preconnect) -> agreed"),
              std::string::npos)
        << readFile(run.demo() / "suite.log");
    reply = connectOnceFree({{"cmd", "preconnect_connect"}, {"args", {demo::kRememberedListedId}}});
    EXPECT_EQ(reply["error"], 0) << reply.dump();
    EXPECT_EQ(reply["data"], "127.0.0.4");

    // BLE: scanned and connected over the hotspot.
    json scan;
    ASSERT_TRUE(waitUntil([&] {
        scan = run.call({{"cmd", "startScan"}, {"args", json::array()}, {"app", "kapo"}});
        return scan["data"].is_array() && !scan["data"].empty();
    }, 30s)) << scan.dump();
    reply = connectOnceFree({{"cmd", "connect"}, {"args", {"112233445566"}}, {"app", "kapo"}});
    EXPECT_EQ(reply["error"], 0) << reply.dump();
    EXPECT_EQ(reply["data"], "192.168.137.20");

    // Classic: the phone came by itself, LinkGlance allowed it and the stand-in product client was
    // handed it (its report went to the run's command port).
    ASSERT_TRUE(waitUntil([&] { return readFile(run.demo() / "kapo.log").find("--h=192.168.137.30") != std::string::npos; },
                          60s))
        << run.log();
    ASSERT_TRUE(waitUntil([&] { return readFile(run.demo() / "kapo.log").find("\"error\":0") != std::string::npos; }, 30s))
        << readFile(run.demo() / "kapo.log");

    // USB: plugged in 20 s after start; the user agrees in the PC suite's stand-in prompt.
    ASSERT_TRUE(waitUntil([&] { return readFile(run.demo() / "usb-prompt.log").find("LinkGlance.exe 0 DEMO-0001") != std::string::npos; },
                          60s))
        << run.log();
    EXPECT_EQ(run.call({{"event", "UsbAgree"}, {"args", json::array()}})["error"], 0);
    ASSERT_TRUE(waitUntil([&] { return run.log().find("usb fast connect success") != std::string::npos; }, 30s)) << run.log();
    const auto verifies = [&] {
        const auto lines = run.report();
        return std::count_if(lines.begin(), lines.end(), [](const json& j) { return j.value("what", "") == "verify"; });
    };
    ASSERT_TRUE(waitUntil([&] { return verifies() == 1; }, 10s));
    // Plugged in again by the demo's command: the prompt opens again and the phone connects again.
    const auto replug = runProgram({HARBO_DEMO_PATH, "replug"}, run.env(), {}, 60s);
    ASSERT_EQ(replug.exitCode, 0) << replug.out << replug.err << run.log();
    EXPECT_NE(replug.out.find("harbo-demo replug: \"" + std::string(demo::kUsbPhone) + "\" was pulled out and plugged in again"),
              std::string::npos)
        << replug.out;
    EXPECT_NE(replug.out.find("the prompt is open and waits 20 s for the user's answer: "), std::string::npos) << replug.out;
    EXPECT_NE(replug.out.find("LinkGlance.exe 0 DEMO-0001"), std::string::npos) << replug.out;
    EXPECT_EQ(run.call({{"event", "UsbAgree"}, {"args", json::array()}})["error"], 0);
    EXPECT_TRUE(waitUntil([&] { return verifies() == 2; }, 30s)) << readFile(run.demo() / "phones.jsonl");
    // The README's check (grep -a 'usb fast connect' on the log) shows each attempt once it has
    // ended, however soon after the last one: its line, not a count written a minute later. The
    // service logs it just after the phone took the verify string.
    const auto successes = [&] { return countOf(run.log(), "usb fast connect success, response code is 8193\r\n"); };
    EXPECT_TRUE(waitUntil([&] { return successes() == 2; }, 30s)) << run.log();
    // Later, without a prompt: the fast connection to the one phone plugged in.
    const json fast = run.call({{"event", "usbFastConnect"}, {"args", json::array()}});
    EXPECT_EQ(fast, json::parse(R"({"error":0,"error_message":"usbFastConnect"})")) << fast.dump();
    EXPECT_TRUE(waitUntil([&] { return verifies() == 3; }, 30s)) << readFile(run.demo() / "phones.jsonl");
    EXPECT_TRUE(waitUntil([&] { return successes() == 3; }, 30s)) << run.log();

    // Each report file of the run begins with the run's line.
    auto lines = run.report();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["run"], "started");
    EXPECT_EQ(lines.front()["pid"], run.service().pid());
    for (const char* file : {"center.log", "suite.log"}) {
        // The center's parent (under scripts/run.sh the service; here the test) and the center.
        EXPECT_NE(readFile(run.demo() / file).find("run started: harboService pid " + std::to_string(::getpid()) +
                                                   ", harbo-demo center pid " + std::to_string(run.centerPid())),
                  std::string::npos)
            << file;
    }
    // The account's secrets reach neither the log nor the reports.
    const std::string world = readFile(run.state() / "sim-world.json");
    const std::smatch openId = [&] {
        std::smatch m;
        std::regex_search(world, m, std::regex(R"re("openId": "([0-9a-f]{32})")re"));
        return m;
    }();
    ASSERT_EQ(openId.size(), 2u) << world;
    for (const fs::path& f : {run.demo() / "phones.jsonl", run.demo() / "center.log", run.demo() / "suite.log"}) {
        EXPECT_EQ(readFile(f).find(openId[1].str()), std::string::npos) << f;
    }
    const std::string log = run.log();
    const auto leak = log.find(openId[1].str());
    EXPECT_EQ(leak, std::string::npos) << log.substr(log.rfind('\n', leak == std::string::npos ? 0 : leak) + 1, 400);

    // Idle: nothing is asked of the service for a while, and no log line comes twice meanwhile.
    // Nor in what the console shows (every line, the debug ones too, without a time).
    const auto idleFrom = std::chrono::system_clock::now() + 2s;
    std::this_thread::sleep_for(2s);
    const std::size_t consoleFrom = run.service().err().size();
    std::this_thread::sleep_for(12s);
    std::map<std::string, int> seen;
    for (const auto& [when, text] : logLines(run.log())) {
        if (when >= idleFrom) ++seen[text];
    }
    for (const auto& [text, n] : seen) EXPECT_LE(n, 1) << "repeats while idle: " << text;
    std::map<std::string, int> shown;
    std::istringstream console(run.service().err().substr(consoleFrom));
    for (std::string line; std::getline(console, line);) {
        ++shown[std::regex_replace(line, std::regex(R"(^\[\d+\]\[\d+\])"), "")];
    }
    for (const auto& [text, n] : shown) EXPECT_LE(n, 1) << "the console repeats while idle: " << text;

    ASSERT_TRUE(run.service().signal(SIGTERM));
    const auto status = run.service().wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

namespace {

// The programs still running (not ended and waiting to be reaped) from below folder, or with an
// argument there (the stand-in scripts run under the shell): pid and command line.
std::vector<std::pair<pid_t, std::string>> programsUnder(const fs::path& folder) {
    std::vector<std::pair<pid_t, std::string>> out;
    const std::string prefix = folder.string() + "/";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readFile(e.path() / "stat");
        const auto state = stat.rfind(')');
        if (state == std::string::npos || state + 2 >= stat.size() || stat[state + 2] == 'Z') continue;
        std::string cmdline = readFile(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
        if (exe.rfind(prefix, 0) == 0 || cmdline.find(prefix) != std::string::npos) out.emplace_back(std::stoi(pid), cmdline);
    }
    return out;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto state = stat.rfind(')');
    return stat.empty() || (state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z');
}

// The demo's settings with ports of its own (a network namespace of the test's own has them free).
std::map<std::string, std::string> demoRunEnv(const fs::path& folder) {
    return {{"HARBO_STATE_DIR", folder.string()},
            {"HARBO_BUILD_DIR", HARBO_BUILD_DIR},
            {"HARBO_SYSTEMD_DIR", (folder.parent_path() / "units").string()},
            {"HARBO_SYSTEMCTL", "/bin/true"},
            {"HARBO_PROCESSES", "state"},
            {"HARBO_USER", currentAccountName()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"HARBO_SIM_WORLD", ""},
            {"HARBO_PORT_COMMAND", "19597"},
            {"HARBO_PORT_KAPO", "19598"},
            {"HARBO_PORT_TARNBOX", "19599"},
            {"HARBO_PORT_USAGE", "19697"},
            {"HARBO_PORT_PUSH", "13901"},
            {"HARBO_PORT_SSDP", "12500"},
            {"HARBO_PORT_LAN", "10491"}};
}

// What the demo's seed made in the folder (its world, the stand-in clients' folders), by name.
std::vector<std::string> seededIn(const fs::path& folder) {
    std::vector<std::string> out;
    for (const char* name : {"sim-world.json", "kapo-install", "tarnbox-install", "demo"}) {
        if (fs::exists(fs::symlink_status(folder / name))) out.emplace_back(name);
    }
    return out;
}

// A socket of this process bound to the port of the address given (listening, for TCP), closed on
// exec; -1 when none could be made.
int holdPortOn(int type, const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

int holdLoopbackPort(int type, std::uint16_t port) { return holdPortOn(type, "127.0.0.1", port); }

}  // namespace

TEST(DemoRun, EveryStandInEndsWithTheRunWhenItsWholeProcessGroupGetsSigint) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    TempDir state;
    const fs::path folder = state.path() / "state";
    const auto env = demoRunEnv(folder);
    const auto port = static_cast<std::uint16_t>(std::stoi(env.at("HARBO_PORT_COMMAND")));
    // The run as scripts/run.sh makes it, in a process group of its own, as a supervisor starts it.
    BackgroundProcess run({"/usr/bin/setsid", HARBO_DEMO_RUN_SCRIPT}, env, (state.path() / "run").string());
    const auto heartBeat = [&] {
        const std::string body = R"({"event":"heartBeat","args":[0]})";
        return localhttp::rawExchange(port, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body,
                                                                     {"Connection: close"}))
                   .body.find("\"error\":0") != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(heartBeat, 120s)) << run.out() << run.err();
    // The classic phone's hand-off has run the stand-in product client and LinkGlance.
    ASSERT_TRUE(waitUntil([&] { return readFile(folder / "demo" / "kapo.log").find("--h=") != std::string::npos; }, 60s))
        << run.err();
    std::smatch m;
    const std::string centerLog = readFile(folder / "demo" / "center.log");
    ASSERT_TRUE(std::regex_search(centerLog, m, std::regex("run started: harboService pid " + std::to_string(run.pid()) +
                                                           ", harbo-demo center pid (\\d+)")))
        << centerLog;
    const pid_t center = std::stoi(m[1].str());
    const auto before = programsUnder(folder);
    ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                            [](const auto& p) { return p.second.find("tarnbox.exe infinity") != std::string::npos; }));

    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    // The service stops in order; before anyone reaps it, everything it brought along ends too.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 0);
    std::vector<std::pair<pid_t, std::string>> left;
    EXPECT_TRUE(waitUntil([&] { return (left = programsUnder(folder)).empty() && ended(center); }, 10s))
        << "still running: " << (left.empty() ? "the connection center" : left.front().second);
    ASSERT_TRUE(run.wait(10s));
    killProgramsUnder(folder);
}

// The banner's note on what the USB prompt's file holds is the file's line (after its time): the
// empty argument shows as the two blanks it leaves, as docs/DEMO.md says.
TEST(DemoRun, TheBannerShowsThePromptsCommandLineAsItsFileHoldsIt) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    TempDir state;
    const fs::path folder = state.path() / "state";
    BackgroundProcess run({"/usr/bin/setsid", HARBO_DEMO_RUN_SCRIPT}, demoRunEnv(folder), (state.path() / "run").string());
    // The USB phone plugs in 20 s after the start and its prompt notes how it was started.
    std::string held;
    ASSERT_TRUE(waitUntil([&] {
        const std::string text = readFile(folder / "demo" / "usb-prompt.log");
        const auto at = text.find(" LinkGlance.exe ");
        const auto end = text.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        held = text.substr(at + 1, end - at - 1);
        return true;
    }, 60s)) << run.out() << run.err();
    EXPECT_EQ(held, "LinkGlance.exe 0 DEMO-0001 386525  0 phone");
    const std::string note = "# the prompt's command line: ";
    const std::string out = run.out();
    const auto at = out.find(note);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + note.size(), out.find('\n', at) - at - note.size()), held) << out;
    // The banner names the log folder and its files' names; the day's file is there (README.md).
    std::smatch logs;
    ASSERT_TRUE(std::regex_search(out, logs, std::regex(R"(\nlogs: +(/[^\n]*) \(ConnService_<date>\.log, a file a day\)\n)")))
        << out;
    const fs::path today = todaysServiceLog(folder / "tarnbox-data");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(today); }, 30s)) << today;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(logs[1].str(), today.parent_path(), ec)) << logs[1].str() << " " << today;

    ASSERT_EQ(::kill(-run.pid(), SIGTERM), 0);
    EXPECT_TRUE(run.wait(20s));
    EXPECT_TRUE(waitUntil([&] { return programsUnder(folder).empty(); }, 10s));
    killProgramsUnder(folder);
}

// harbo-demo's usage line names every subcommand it takes and no other: each it names is taken
// (and here refused, before it does anything, for a state folder or a folder every account may
// write), and a word it does not name is answered with the usage line.
TEST(DemoRun, TheUsageLineNamesTheSubcommandsItTakes) {
    TempDir dir;
    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::map<std::string, std::string> env{{"HARBO_STATE_DIR", open.string()}};
    const auto usage = runProgram({HARBO_DEMO_PATH}, env);
    ASSERT_TRUE(usage.exited);
    EXPECT_EQ(usage.exitCode, 2);
    const std::string head = "usage: harbo-demo ";
    ASSERT_EQ(usage.err.rfind(head, 0), 0u) << usage.err;
    ASSERT_EQ(usage.err.back(), '\n');
    // "seed | center | ... | folder DIR...": each subcommand with its arguments, which name folders.
    std::istringstream named(usage.err.substr(head.size(), usage.err.size() - head.size() - 1));
    std::vector<std::string> argv{HARBO_DEMO_PATH};
    for (std::string word; named >> word;) {
        if (word != "|") {
            argv.push_back(word.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos ? open.string() : word);
            if (!named.eof()) continue;
        }
        SCOPED_TRACE(argv[1]);
        const auto r = runProgram(argv, env);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err.rfind("harbo-demo: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(open.string() + " is refused: "), std::string::npos) << r.err;
        argv.resize(1);
    }
    const std::vector<std::vector<std::string>> others{{"program", open.string()}, {"folder"}, {"seed", "x"}};
    for (const auto& other : others) {
        SCOPED_TRACE(other[0]);
        std::vector<std::string> args{HARBO_DEMO_PATH};
        args.insert(args.end(), other.begin(), other.end());
        const auto r = runProgram(args, env);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, usage.err);
    }
}

// A state folder another account made first in a shared folder, its link there, or one an ACL lets
// it write: the run (what scripts/run.sh becomes once it has built the programs) and the seed
// refuse it in one line before they write anything, there or through the link, and start nothing.
TEST(DemoRun, AStateFolderAnotherAccountCanChangeIsRefusedBeforeAnythingIsWrittenOrRun) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and links of another account");
    RUN_IN_OWN_NETWORK_NAMESPACE();
    const PlantedStateFolders planted;
    for (const auto& p : planted.folders()) {
        for (const char* script : {HARBO_DEMO_RUN_SCRIPT, HARBO_DEMO_SEED_SCRIPT}) {
            SCOPED_TRACE(std::string(p.what) + ", " + fs::path(script).filename().string());
            const std::string before = folderListing(p.watched);
            const std::map<std::string, std::string> env{{"HARBO_STATE_DIR", p.folder.string()},
                                                         {"HARBO_BUILD_DIR", HARBO_BUILD_DIR},
                                                         {"HARBO_SYSTEMCTL", "/bin/true"},
                                                         {"HARBO_PROCESSES", "state"},
                                                         {"HARBO_USER", currentAccountName()},
                                                         {"QT_QPA_PLATFORM", "offscreen"},
                                                         {"HARBO_PORT_COMMAND", "19597"}};
            const auto r = runProgram({script}, env, {}, 60s);
            ASSERT_TRUE(r.exited) << "it ran on: " << describe(r);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err, "harbo-demo: the state folder " + p.folder.string() + " is refused: " + p.names +
                                 " (a state folder must be one that only root can change; name another in "
                                 "HARBO_STATE_DIR)\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(folderListing(p.watched), before);
            EXPECT_TRUE(programsUnder(p.watched).empty());
        }
    }
    if (planted.aclsMissing()) {
        HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs, for the folders an ACL plants", *planted.aclsMissing());
    }
}

// The world the demo plays, its own or one the caller names, is judged before anything starts: a
// world another account could change is refused in one line, and no stand-in or service runs.
TEST(DemoRun, ACallersWorldAnotherAccountCouldChangeIsRefusedBeforeAnythingStarts) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files of another account");
    RUN_IN_OWN_NETWORK_NAMESPACE();
    const PlantedPlaces p;
    TempDir dir;
    const fs::path folder = dir.path() / "state";
    auto env = demoRunEnv(folder);
    const fs::path world = PlantedPlaces::world(p.roots / "world.json", p.kept, p.report, PlantedPlaces::kOtherAccount);
    env["HARBO_SIM_WORLD"] = world.string();
    const auto r = runProgram({HARBO_DEMO_RUN_SCRIPT}, env, {}, 120s);
    ASSERT_TRUE(r.exited) << "it ran on: " << describe(r);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string refused = "harbo-demo: HARBO_SIM_WORLD " + world.string() + " is refused: " + world.string() +
                                ": a file of another account (uid 65534) (it must be a file that only root can change)\n";
    EXPECT_TRUE(r.err.size() >= refused.size() && r.err.compare(r.err.size() - refused.size(), refused.size(), refused) == 0)
        << r.err;
    EXPECT_TRUE(programsUnder(folder).empty());
    EXPECT_TRUE(p.untouched());
    killProgramsUnder(folder);
}

// The programs the demo runs from a build run with the rights of the account that runs the demo:
// each is judged before anything is made or started, and one that another account could change or
// choose (its file, its link on the way, a folder on the way that an ACL lets it write, or what
// running it loads: its interpreter, the folder its libraries are found in) is refused in one line
// naming it and the account at fault; nothing of it runs. harbo-judge judges them all, harbo-demo
// included, by the platform's rule; harbo-judge itself is judged by the scripts, which take only a
// program they read whole (no run path, no "#!" line). A build reached through root's own links,
// with a folder that only root's private group may write (umask 002), is taken.
TEST(DemoRun, ABuildsProgramAnotherAccountCouldChangeIsRefusedBeforeAnythingRuns) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files, folders and links of another account");
    RUN_IN_OWN_NETWORK_NAMESPACE();
    constexpr std::uint32_t kOther = 65534;
    const fs::perms open = platform::testing::kOpen;
    const std::map<std::string, const char*> programs = {{"tools/harbo-judge/harbo-judge", HARBO_JUDGE_PATH},
                                                         {"tools/harbo-demo/harbo-demo", HARBO_DEMO_PATH},
                                                         {"tools/harbo-reg/harbo-reg", HARBO_REG_PATH},
                                                         {"service/harboService", HARBO_SERVICE_PATH},
                                                         {"prompt-window/LinkGlance", LINK_GLANCE_PATH}};
    struct Case {
        const char* what;
        const char* program;  // the program (below the build) planted or steered
        // Plants it in the build `b`, whose programs note each run in `ran`; gives the folder,
        // file or link the refusal names (empty: the build is taken).
        std::function<fs::path(const fs::path& b, const fs::path& ran)> plant;
        const char* why;          // what the refusal says of it, "{program}" the program
        bool byScript;            // refused by the scripts (harbo-judge), else by harbo-judge
        bool seedRunsIt = true;   // demo-seed.sh runs or copies it, as demo-run.sh does
        bool needsAcls = false;
    };
    const auto theirs = [&](const fs::path& file, const fs::path& ran) {
        fs::remove(file);
        std::ofstream(file) << "#!/bin/sh\necho \"$0 $*\" >> '" << ran.string() << "'\n";
        fs::permissions(file, open);
        EXPECT_EQ(::chown(file.c_str(), kOther, kOther), 0);
        return file;
    };
    const auto aclFor = [&](const fs::path& folder) {
        EXPECT_EQ(setAcl(folder, {{AclGrant::User, kOther, 7}}), "");
        return folder;
    };
    // harbo-demo as the build links it, a program that finds libharbo_platform.so in the build's
    // platform/ folder.
    const auto linkedTo = [&](const fs::path& b) {
        fs::create_directories(b / "platform");
        fs::permissions(b / "platform", open);
        fs::create_symlink(fs::path(HARBO_BUILD_DIR) / "platform/libharbo_platform.so", b / "platform/libharbo_platform.so");
        programLoading(b / "tools/harbo-demo/harbo-demo", (b / "platform").string(), {}, HARBO_DEMO_PATH);
        return b / "platform";
    };
    const auto scriptRunBy = [&](const fs::path& file, const fs::path& interpreter) {
        fs::remove(file);
        std::ofstream(file) << "#!" << interpreter.string() << "\n";
        fs::permissions(file, open);
        return file;
    };
    const std::vector<Case> cases = {
        {"harbo-judge of another account", "tools/harbo-judge/harbo-judge",
         [&](const fs::path& b, const fs::path& ran) { return theirs(b / "tools/harbo-judge/harbo-judge", ran); },
         "a file of another account (uid 65534)", true},
        {"harbo-judge in a folder an ACL lets another account write", "tools/harbo-judge/harbo-judge",
         [&](const fs::path& b, const fs::path&) { return aclFor(b / "tools/harbo-judge"); },
         "its ACL may let another account write it (its mask lets write), and it is not sticky", true, true, true},
        {"harbo-judge with a run path, which the scripts do not read", "tools/harbo-judge/harbo-judge",
         [&](const fs::path& b, const fs::path&) {
             return programLoading(b / "tools/harbo-judge/harbo-judge", (b / "platform").string(), {}, HARBO_JUDGE_PATH);
         },
         "a run path (DT_RUNPATH), which the shell does not read", true},
        {"harbo-judge as a script of root's own interpreter", "tools/harbo-judge/harbo-judge",
         [&](const fs::path& b, const fs::path&) { return scriptRunBy(b / "tools/harbo-judge/harbo-judge", "/bin/sh"); },
         "not an ELF program, which the shell does not read", true},
        {"harbo-demo of another account", "tools/harbo-demo/harbo-demo",
         [&](const fs::path& b, const fs::path& ran) { return theirs(b / "tools/harbo-demo/harbo-demo", ran); },
         "a file of another account (uid 65534)", false},
        {"harbo-demo through another account's link", "tools/harbo-demo/harbo-demo",
         [&](const fs::path& b, const fs::path&) {
             fs::rename(b / "tools/harbo-demo", b / "demo-folder");
             return linkOf(b / "demo-folder", b / "tools/harbo-demo", kOther);
         },
         "a link of another account (uid 65534)", false},
        {"harbo-demo in a folder an ACL lets another account write", "tools/harbo-demo/harbo-demo",
         [&](const fs::path& b, const fs::path&) { return aclFor(b / "tools/harbo-demo"); },
         "its ACL lets another account (uid 65534) write it, and it is not sticky", false, true, true},
        {"harbo-demo whose library folder an ACL lets another account write", "tools/harbo-demo/harbo-demo",
         [&](const fs::path& b, const fs::path&) { return aclFor(linkedTo(b)); },
         "its ACL lets another account (uid 65534) write it (in the run path of {program})", false, true, true},
        {"harbo-demo whose interpreter is another account's", "tools/harbo-demo/harbo-demo",
         [&](const fs::path& b, const fs::path& ran) {
             return scriptRunBy(b / "tools/harbo-demo/harbo-demo", theirs(b / "tools/harbo-demo/sh", ran)).parent_path() / "sh";
         },
         "a file of another account (uid 65534) (the interpreter of {program})", false},
        {"harbo-reg of another account", "tools/harbo-reg/harbo-reg",
         [&](const fs::path& b, const fs::path& ran) { return theirs(b / "tools/harbo-reg/harbo-reg", ran); },
         "a file of another account (uid 65534)", false},
        {"harboService of another account", "service/harboService",
         [&](const fs::path& b, const fs::path& ran) { return theirs(b / "service/harboService", ran); },
         "a file of another account (uid 65534)", false, false},
        {"LinkGlance in a folder an ACL lets another account write", "prompt-window/LinkGlance",
         [&](const fs::path& b, const fs::path&) { return aclFor(b / "prompt-window"); },
         "its ACL lets another account (uid 65534) write it, and it is not sticky", false, true, true},
        {"root's own links, and a folder root's private group may write", "tools/harbo-demo/harbo-demo",
         [&](const fs::path& b, const fs::path&) {
             fs::permissions(b / "tools/harbo-demo", open | fs::perms::group_write);
             return fs::path();
         },
         "", false},
    };
    const auto aclsMissing = aclsMissingIn(TempDir().path());
    for (const Case& c : cases) {
        for (const char* script : {HARBO_DEMO_RUN_SCRIPT, HARBO_DEMO_SEED_SCRIPT}) {
            const bool seed = std::string(script) == HARBO_DEMO_SEED_SCRIPT;
            if ((seed && !c.seedRunsIt) || (c.needsAcls && aclsMissing)) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + fs::path(script).filename().string());
            TempDir dir;
            fs::permissions(dir.path(), open);
            // A build of root's: its folders, and root's links to this build's programs.
            const fs::path build = dir.path() / "build";
            const fs::path ran = dir.path() / "ran";
            for (const auto& [name, real] : programs) {
                fs::create_directories((build / name).parent_path());
                fs::create_symlink(real, build / name);
            }
            for (const auto& e : fs::recursive_directory_iterator(build)) {
                if (fs::is_directory(e.symlink_status())) fs::permissions(e.path(), open);
            }
            fs::permissions(build, open);
            const fs::path named = c.plant(build, ran);
            const fs::path folder = dir.path() / "state";
            auto env = demoRunEnv(folder);
            env["HARBO_BUILD_DIR"] = build.string();
            if (c.why[0] == '\0') {
                // Taken: the seed runs on it.
                if (!seed) continue;
                const auto r = runProgram({script}, env, {}, 120s);
                EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
                EXPECT_TRUE(fs::exists(folder / "sim-world.json"));
                continue;
            }
            const auto r = runProgram({script}, env, {}, 60s);
            if (!r.exited) {
                ADD_FAILURE() << "it ran on: " << describe(r);
                killProgramsUnder(dir.path());
                continue;
            }
            EXPECT_EQ(r.exitCode, 1) << r.err;
            const std::string program = (build / c.program).string();
            std::string why = c.why;
            if (const auto at = why.find("{program}"); at != std::string::npos) why.replace(at, 9, program);
            EXPECT_EQ(r.err, std::string(c.byScript ? "run.sh" : "harbo-judge") + ": the program " + program + " is not run: " +
                                 named.string() + ": " + why +
                                 " (only this account and root may change it and its folders)\n");
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(ran)) << readFile(ran);
            EXPECT_FALSE(fs::exists(folder)) << "made before the refusal";
            EXPECT_TRUE(programsUnder(dir.path()).empty());
            killProgramsUnder(dir.path());
        }
    }
    if (aclsMissing) HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs, for the folders an ACL opens", *aclsMissing);
}

TEST(DemoRun, ASecondServiceOnTheSameStateFolderIsRefusedAndTheFolderIsFreeAgainWhenTheFirstIsKilled) {
    ServiceRun first;
    ASSERT_TRUE(first.start(json::object())) << first.err();

    // Refused at once, naming the service that holds the folder; the first one serves on.
    const auto second = runProgram({HARBO_SERVICE_PATH}, first.env(), {}, 20s);
    EXPECT_TRUE(second.exited);
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("in use by the harboService of pid " + std::to_string(first.pid())), std::string::npos)
        << second.err;
    EXPECT_EQ(first.call({{"event", "heartBeat"}, {"args", {0}}})["error"], 0);
    // Nor does a second run play the world's phones into the first one's report.
    EXPECT_EQ(countOf(readFile(first.report()), "\"run\":\"started\""), 1u);

    // A service killed outright leaves no lock behind: the next one starts.
    const pid_t killed = first.pid();
    ASSERT_TRUE(first.signalAndWait(SIGKILL, 10s));
    const auto third = runProgram({HARBO_SERVICE_PATH}, first.env(), {}, 5s);
    EXPECT_FALSE(third.exited) << "it runs instead of being refused: " << third.err;
    EXPECT_EQ(third.err.find(std::to_string(killed)), std::string::npos) << third.err;
}

// Without a display the demo's classic phone is put into LinkGlance's allowed list when the list is
// made; the list is then the user's: a line removed stays removed, so the prompt times out as the
// demo's notes say.
TEST(DemoRun, TheAllowedListIsSeededOnceAndALineTheUserRemovedStaysRemoved) {
    DemoRun run(std::map<std::string, std::string>{});
    run.env()["DISPLAY"] = "";
    run.env()["WAYLAND_DISPLAY"] = "";
    const auto seed = [&] { return runProgram({HARBO_DEMO_SEED_SCRIPT}, run.env(), {}, 120s); };
    const auto first = seed();
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const fs::path list =
        run.state() / "users" / currentAccountName() / "AppData" / "Roaming" / "LinkGlance" / "allow_devices";
    EXPECT_EQ(readFile(list), "C1A5\r\n");
    std::ofstream(list, std::ios::trunc).close();
    const auto again = seed();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(readFile(list), "");
}

// The PC suite's install folder comes from the registry, where an earlier run or the user may have
// named any folder: the seed judges it before it writes into it. The folders another account made
// or planted first (its folder, with its link at a stand-in's new name to a file of root's; its
// folder open to all, with such a link; its link to a folder of root's; a folder missing in its
// folder) are refused in one line naming the folder and who can change it, before anything is
// written there or through a link: the file of root's stays as it was.
TEST(DemoRun, TheSeedWritesIntoNoInstallFolderAnotherAccountCouldChange) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and links of another account");
    const PlantedStateFolders planted;
    TempDir roots;
    const fs::path victim = roots.path() / "victim";
    std::ofstream(victim) << "root's own";
    for (const auto& p : planted.folders()) {
        SCOPED_TRACE(p.what);
        if (fs::is_directory(fs::symlink_status(p.folder))) {
            linkOf(victim, p.folder / "tarnbox.exe.new", PlantedStateFolders::kAccount);
        }
        DemoRun run(std::map<std::string, std::string>{});
        ASSERT_EQ(runProgram({HARBO_REG_PATH, "add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/t", "REG_SZ", "/d",
                              p.folder.string(), "/reg:32", "/f"},
                             run.env())
                      .exitCode,
                  0);
        const std::string before = folderListing(p.watched);
        const auto seeded = runProgram({HARBO_DEMO_SEED_SCRIPT}, run.env(), {}, 120s);
        EXPECT_EQ(seeded.exitCode, 1) << seeded.out << seeded.err;
        EXPECT_EQ(seeded.err, "harbo-demo: the folder " + p.folder.string() + " is refused: " + p.names +
                                  " (the demo writes only into folders that only this account and root can change)\n");
        EXPECT_EQ(folderListing(p.watched), before);
        EXPECT_EQ(readFile(victim), "root's own");
    }
}

// A user who deletes the state folder under a running service (to get the demo afresh) does not
// get a second service on the same folder: the lock does not live only inside the folder. Nor does
// a second demo run seed the folder anew: it is refused first, naming the running service.
TEST(DemoRun, AStateFolderDeletedUnderItsServiceIsStillRefusedToASecondService) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    ServiceRun first;
    ASSERT_TRUE(first.start(json::object())) << first.err();
    // The service may still be writing its start-up files while the folder goes: removed again
    // until nothing is left.
    ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        fs::remove_all(first.state(), ec);
        return !fs::exists(first.state());
    }, 10s));

    const auto second = runProgram({HARBO_SERVICE_PATH}, first.env(), {}, 20s);
    EXPECT_TRUE(second.exited) << "a second service runs on the folder";
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("in use by the harboService of pid " + std::to_string(first.pid())), std::string::npos)
        << second.err;
    EXPECT_EQ(first.call({{"event", "heartBeat"}, {"args", {0}}})["error"], 0);

    // The demo's run on ports of its own: only the folder stands in its way.
    const auto run = runProgram({HARBO_DEMO_RUN_SCRIPT}, demoRunEnv(first.state()), {}, 60s);
    killProgramsUnder(first.state());
    ASSERT_TRUE(run.exited) << "the run went on: " << describe(run);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("run.sh: harboService (pid " + std::to_string(first.pid()) + ") already runs on " +
                           first.state().string()),
              std::string::npos)
        << run.err;
    EXPECT_EQ(seededIn(first.state()), std::vector<std::string>{}) << "the state folder was seeded again";
    EXPECT_EQ(first.call({{"event", "heartBeat"}, {"args", {0}}})["error"], 0);
}

// A second run of the demo beside a running one (the same folder, the same ports) is refused,
// naming the running service and every port it holds, each once: the service holds LAN discovery's
// port with more than one socket (its own, and the simulated tablet's in its world), on one
// address, and its LAN port on several addresses.
TEST(DemoRun, ASecondRunBesideARunningOneSaysEachThingInItsWayOnce) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    TempDir state;
    const fs::path folder = state.path() / "state";
    const auto env = demoRunEnv(folder);
    const auto port = static_cast<std::uint16_t>(std::stoi(env.at("HARBO_PORT_COMMAND")));
    BackgroundProcess first({"/usr/bin/setsid", HARBO_DEMO_RUN_SCRIPT}, env, (state.path() / "run").string());
    const auto call = [&](const std::string& body) {
        const std::string framed =
            localhttp::rawExchange(port, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body,
                                                                {"Connection: close"}))
                .body;
        return json::parse(framed.substr(framed.find('#') + 1), nullptr, false);
    };
    // The tablet is listed: its socket on LAN discovery's port is there beside the service's.
    json list;
    ASSERT_TRUE(waitUntil([&] {
        list = call(R"({"event":"SSDPQueryAll"})");
        return list.is_object() && list["data"].is_array() && !list["data"].empty();
    }, 120s)) << list.dump() << first.out() << first.err();

    const auto second = runProgram({HARBO_DEMO_RUN_SCRIPT}, env, {}, 60s);
    ASSERT_TRUE(second.exited) << "the run went on: " << second.out << second.err;
    EXPECT_NE(second.exitCode, 0);
    EXPECT_EQ(countOf(second.err, "run.sh: harboService (pid " + std::to_string(first.pid()) + ") already runs on " +
                                      folder.string()),
              1u)
        << second.err;
    std::map<std::string, int> said;
    std::istringstream lines(second.err);
    for (std::string line; std::getline(lines, line);) ++said[line];
    for (const auto& [line, times] : said) EXPECT_EQ(times, 1) << line;
    const std::string service = "is held by pid " + std::to_string(first.pid()) + " (harboService) on ";
    for (const auto& [setting, proto] : {std::pair{"HARBO_PORT_COMMAND", "tcp"}, std::pair{"HARBO_PORT_LAN", "tcp"},
                                         std::pair{"HARBO_PORT_SSDP", "udp"}}) {
        SCOPED_TRACE(setting);
        const std::string named = "run.sh: port " + env.at(setting) + "/" + proto + " (" + setting + ": ";
        EXPECT_EQ(countOf(second.err, named), 1u) << second.err;
        const auto at = second.err.find(named);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(second.err.substr(at, second.err.find('\n', at) - at).find(service), std::string::npos) << second.err;
    }
    EXPECT_EQ(second.out.find("state folder:"), std::string::npos) << second.out;
    EXPECT_EQ(call(R"({"event":"heartBeat","args":[0]})")["error"], 0);

    ASSERT_EQ(::kill(-first.pid(), SIGTERM), 0);
    EXPECT_TRUE(first.wait(20s));
    killProgramsUnder(folder);
}

// Every step the run and the seed take before they start anything ends within a bound: one that
// waits on a program that does not answer (here one on the PATH in place of the env that the shell
// judge asks the loader through, or of the run's first check's ss) is ended after
// HARBO_STEP_SECONDS with every process under it, and named in one line saying why; the script
// ends there, before it has made or started anything. The cases run side by side, each its bound long.
TEST(DemoRun, AStepThatDoesNotEndWithinItsBoundIsEndedAndNamedAndNothingIsStarted) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    const std::string judge = (fs::path(HARBO_BUILD_DIR) / "tools/harbo-judge/harbo-judge").lexically_normal().string();
    const std::string shellJudge = "the shell's judge of " + judge + " (scripts/shell-judge.sh)";
    const struct {
        const char* script;
        const char* program;  // the program on the PATH that does not answer
        std::string step;     // the step named
    } cases[] = {
        {HARBO_DEMO_RUN_SCRIPT, "env", shellJudge},
        {HARBO_DEMO_SEED_SCRIPT, "env", shellJudge},
        {HARBO_DEMO_RUN_SCRIPT, "ss", "the check of the run's ports and of a service on its state folder (scripts/demo-check.sh)"},
    };
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::future<RunResult>> runs;
    for (const auto& c : cases) {
        const fs::path dir = dirs.emplace_back(std::make_unique<TempDir>())->path();
        fs::create_directories(dir / "bin");
        std::ofstream(dir / "bin" / c.program) << "#!/bin/sh\necho \"$0\" >>'" << (dir / "ran").string() << "'\nsleep 600\n";
        fs::permissions(dir / "bin" / c.program, fs::perms::owner_all);
        auto env = demoRunEnv(dir / "state");
        env["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
        env["HARBO_STEP_SECONDS"] = "30";
        runs.push_back(std::async(std::launch::async, [script = c.script, env] { return runProgram({script}, env, {}, 120s); }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const fs::path& dir = dirs[i]->path();
        SCOPED_TRACE(std::string(c.program) + ", " + fs::path(c.script).filename().string());
        const RunResult r = runs[i].get();
        // Nothing of the step was left holding the script's output.
        EXPECT_TRUE(r.exited) << describe(r);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(readFile(dir / "ran"), (dir / "bin" / c.program).string() + "\n");
        EXPECT_NE(r.err.find("run.sh: " + c.step + " did not end within 30 s (HARBO_STEP_SECONDS), so it was ended and "
                             "nothing is started: "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / "state")) << "the state folder was made";
        EXPECT_TRUE(programsUnder(dir).empty()) << programsUnder(dir).front().second;
        killProgramsUnder(dir);
    }
}

// A port the run uses that another program holds: the run ends at once, naming the port, what it
// is for and the program that holds it (this test's process), before it makes anything: no state
// folder, no world, no banner whose commands would reach the other program.
TEST(DemoRun, APortTheRunUsesThatAnotherProgramHoldsStopsTheRunBeforeAnythingIsMade) {
    RUN_IN_OWN_NETWORK_NAMESPACE();
    std::string self = readFile("/proc/self/comm");
    if (!self.empty() && self.back() == '\n') self.pop_back();
    const struct {
        const char* setting;
        int type;
    } cases[] = {{"HARBO_PORT_COMMAND", SOCK_STREAM}, {"HARBO_PORT_TARNBOX", SOCK_STREAM}, {"HARBO_PORT_KAPO", SOCK_STREAM},
                 {"HARBO_PORT_LAN", SOCK_STREAM},     {"HARBO_PORT_SSDP", SOCK_DGRAM},     {"HARBO_PORT_PUSH", SOCK_DGRAM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        TempDir root;
        const fs::path folder = root.path() / "state";
        const auto env = demoRunEnv(folder);
        const std::string port = env.at(c.setting);
        const int held = holdLoopbackPort(c.type, static_cast<std::uint16_t>(std::stoi(port)));
        ASSERT_GE(held, 0) << std::strerror(errno);
        const auto r = runProgram({HARBO_DEMO_RUN_SCRIPT}, env, {}, 60s);
        ::close(held);
        killProgramsUnder(folder);
        ASSERT_TRUE(r.exited) << "the run went on: " << describe(r);
        EXPECT_NE(r.exitCode, 0);
        const std::string said = "run.sh: port " + port + (c.type == SOCK_STREAM ? "/tcp (" : "/udp (") + c.setting +
                                 ": ";
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
        EXPECT_NE(r.err.find("is held by pid " + std::to_string(::getpid()) + " (" + self + ") on 127.0.0.1:" + port),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(countOf(r.err, "run.sh: port "), 1u) << r.err;
        EXPECT_EQ(seededIn(folder), std::vector<std::string>{});
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << "something was made in the state folder";
        EXPECT_EQ(r.out.find("state folder:"), std::string::npos) << r.out;
    }
}

TEST(DemoRun, ACommandPortThatCannotBeBoundIsReportedAtTheStartAndNoRestartIsNeeded) {
    ServiceRun run;
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string port = std::to_string(taken.address().port());
    run.env()["HARBO_PORT_COMMAND"] = port;
    std::ofstream(run.env()["HARBO_SIM_WORLD"]) << "{}";
    ASSERT_EQ(run.reg({"add", "HKCR\\AppID\\{5811d225-c215-4015-8f23-ac64d9a518a6}", "/f"}), 0);
    // An exit would have the service manager start it again and again while the port is held:
    // the service runs on and takes the port once it is free.
    const auto r = runProgram({HARBO_SERVICE_PATH}, run.env(), {}, 10s);
    EXPECT_FALSE(r.exited) << r.err;
    EXPECT_NE(r.err.find("the command API cannot listen on 127.0.0.1:" + port + " yet: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("held by another program"), std::string::npos) << r.err;
}

namespace {

// A listening TCP socket of the loopback address given (port 0: an ephemeral one), closed on exec,
// as a socket unit of the service manager holds it; -1 when none could be made.
int listenerOn(const char* address, std::uint16_t port) { return holdPortOn(SOCK_STREAM, address, port); }

int loopbackListener(std::uint16_t port) { return holdLoopbackPort(SOCK_STREAM, port); }

std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// The sockets (their inodes) that listen on the TCP port of 127.0.0.1 or of every address, from the
// kernel's table.
std::vector<unsigned long> listenersOn(std::uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, ":%04X", port);
    std::vector<unsigned long> out;
    std::istringstream in(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeouts;
        unsigned long inode = 0;
        if (!(fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode))
            continue;
        const bool onPort = address.size() > 5 && address.compare(address.size() - 5, 5, local) == 0;
        if (onPort && state == "0A") out.push_back(inode);
    }
    return out;
}

unsigned long inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

const json kHeartBeat = {{"event", "heartBeat"}, {"args", {0}}};

}  // namespace

// Under systemd the command port is a socket unit's, which the service manager holds from the
// install on and passes to each run: the service serves on it and never binds the port itself, so
// no other program can take the port while no service runs (a crash, a restart), and a client's
// request made meanwhile is answered by the next run.
TEST(DemoRun, TheServiceManagersSocketIsServedOnAndHoldsThePortBetweenRuns) {
    const int held = loopbackListener(0);
    ASSERT_GE(held, 0) << std::strerror(errno);
    const std::uint16_t port = portOf(held);
    ServiceRun run;
    run.env()["HARBO_PORT_COMMAND"] = std::to_string(port);
    run.passListener(held);
    ASSERT_TRUE(run.start(json::object())) << run.err() << run.log();
    EXPECT_EQ(run.port(), port);
    EXPECT_EQ(run.call(kHeartBeat).value("error_message", ""), "http Alive");
    EXPECT_NE(run.log().find("the command port 127.0.0.1:" + std::to_string(port) + " is held by the service manager"),
              std::string::npos)
        << run.log();
    EXPECT_EQ(run.err().find("cannot listen"), std::string::npos) << run.err();
    // The one socket listening on the port is the one the service was given.
    EXPECT_EQ(listenersOn(port), std::vector<unsigned long>{inodeOf(held)});

    // The service ends unexpectedly: the port stays held, and a client's heartBeat sent before the
    // service manager has started it again waits for the next run, which answers it.
    ASSERT_TRUE(run.signalAndWait(SIGKILL, 10s));
    auto pending = std::async(std::launch::async, [&] { return run.call(kHeartBeat); });
    run.relaunch();
    EXPECT_EQ(pending.get().value("error_message", ""), "http Alive") << run.err();
    EXPECT_EQ(run.call(kHeartBeat).value("error_message", ""), "http Alive");
    EXPECT_EQ(listenersOn(port), std::vector<unsigned long>{inodeOf(held)});
    run.stopsCleanly();
    ::close(held);
}

namespace {

// Whether the process holds a descriptor of the socket with this inode.
bool holdsSocket(pid_t pid, unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() == wanted) return true;
    }
    return false;
}

}  // namespace

// A socket passed that is not a listener on exactly the command port's address and port, or that
// was passed for another process, is not served: the service closes it, says so, and binds its
// own port as in the console. Kept, it would hold its port with clients queued that nobody
// answers; one on the command port would keep the service's own bind from the port for ever.
TEST(DemoRun, ASocketPassedForAnotherAddressOrProcessIsClosed) {
    const struct {
        const char* what;
        const char* address;
        bool onTheCommandPort;   // its port is the service's command port
        bool forAnotherProcess;  // LISTEN_PID names another process
        bool handedOver;         // the test keeps no copy of it: the service's is the only one
    } cases[] = {
        {"another port", "127.0.0.1", false, false, false},
        {"another address, the command port", "127.0.0.2", true, false, false},
        {"another process's", "127.0.0.1", false, true, false},
        {"another process's, on the command port, held by nothing else", "127.0.0.1", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int other = listenerOn(c.address, 0);
        ASSERT_GE(other, 0) << std::strerror(errno);
        const std::uint16_t otherPort = portOf(other);
        const unsigned long inode = inodeOf(other);
        ServiceRun run;
        if (c.onTheCommandPort) run.env()["HARBO_PORT_COMMAND"] = std::to_string(otherPort);
        run.passListener(other, c.forAnotherProcess, c.handedOver);
        ASSERT_TRUE(run.start(json::object())) << run.err() << run.log();
        EXPECT_EQ(run.port() == otherPort, c.onTheCommandPort);
        EXPECT_EQ(run.call(kHeartBeat).value("error_message", ""), "http Alive");
        const std::string note = "the service manager passed a TCP listener on " + std::string(c.address) + ":" +
                                 std::to_string(otherPort) +
                                 (c.forAnotherProcess ? " (passed to process 1, not this one)" : "") +
                                 ", not the command port 127.0.0.1:" + std::to_string(run.port()) + ": closed";
        EXPECT_NE(run.log().find(note), std::string::npos) << run.log();
        EXPECT_EQ(run.log().find("is held by the service manager"), std::string::npos);
        EXPECT_FALSE(holdsSocket(run.pid(), inode));
        run.stopsCleanly();
        if (!c.handedOver) ::close(other);
    }
}

// A misspelt adapter name meets no phone: the start says so once, on standard error and in the log.
TEST(DemoRun, AnAdapterNameThatIsNoAdapterHereIsWarnedAboutOnceAtStart) {
    ServiceRun run;
    run.env()["HARBO_ADAPTERS"] = "harbo-eht0";
    ASSERT_TRUE(run.start(json::object())) << run.err();
    const std::string warning = "HARBO_ADAPTERS names harbo-eht0, which is no network adapter of this machine";
    EXPECT_EQ(countOf(run.err(), "harboService: warning: " + warning), 1u) << run.err();
    EXPECT_TRUE(waitUntil([&] { return run.log().find(warning) != std::string::npos; }, 30s)) << run.log();
    EXPECT_EQ(countOf(run.log(), warning), 1u);
    run.stopsCleanly();
}

TEST(DemoRun, AWorldFileThatNamesPortsTheServiceDoesNotUseIsWarnedAboutAtStart) {
    ServiceRun run;
    const std::uint16_t lanPort = freeLoopbackPort();
    run.env()["HARBO_PORT_LAN"] = std::to_string(lanPort);
    // A phone of the connection center's list that listens on the default LAN port, not the run's.
    const json world = {{"phones",
                         {{{"name", demo::kRememberedPhone},
                           {"remembered", {{"address", "127.0.24.99"}, {"port", 10191}, {"openId", "open-id"}}}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    const std::string warning = "the simulated world's phone \"" + std::string(demo::kRememberedPhone) +
                                "\" names remembered \"port\" 10191, but the service uses HARBO_PORT_LAN " +
                                std::to_string(lanPort);
    EXPECT_NE(run.err().find("harboService: warning: " + warning), std::string::npos) << run.err();
    EXPECT_TRUE(waitUntil([&] { return run.log().find(warning) != std::string::npos; }, 30s)) << run.log();
    run.stopsCleanly();
}
