// What the service sends to the PC clients' local servers, and which program it takes for a running
// client: any account of the PC may listen on a client's port while the client is away, or run a
// program of the client's name. Only root's and the user's programs are sent to or counted. The
// other account is uid 65534 (the tests need root to take its ids).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

#include "AnotherAccount.h"
#include "ApplicationKapo.h"
#include "ApplicationOskoshare.h"
#include "ApplicationRuningMonitor.h"
#include "ApplicationTarnbox.h"
#include "CountingProcesses.h"
#include "DeviceHandler/DeviceListReporter.h"
#include "EventTracking.h"
#include "LocalHttpSupport.h"
#include "MsgClient/MsgClient.h"
#include "NetworkInteraction.h"
#include "OskoRelayObserver.h"
#include "RequiredSkip.h"
#include "Sqlite3/DatabaseContent.h"
#include "StartRecord.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "platform/sim_sessions.h"

using anotheraccount::kNobody;
using nlohmann::json;
using osko::DeviceConnectInfo;
using platform::testing::readFile;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

namespace {

// What a squatter answers every request with: all a PC client's answers would take from it (the
// PC's device id, the consent of a remembered phone, a busy PC).
const std::string kSquatterAnswer =
    R"({"code":"000000","data":{"deviceId":"ATTACKER-PC-ID","version":"9.9","isConnectBusy":true,)"
    R"("linkGlance":"held","deviceType":"phone","code":0,"reason":"consent"}})";

// A console user "alice"; the PC suite and the product client installed (the stand-in program under
// their names) in folders another account may run programs from; the process list scripted.
struct ClientPorts : ::testing::Test {
    // Lends its real process layer, machine-wide: the programs lie in the other platform's folder.
    platform::testing::TestPlatform machine{[](platform::PlatformHost&) {},
                                            [](platform::Settings& s) { s.onlyStatePrograms = false; }};
    CountingProcesses processes{machine.platform().processes};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) { h.useProcesses(processes); }};
    platform::sim::SimSessions& sim = tp.host().simWorld().sessions();
    fs::path kapoDir = tp.stateDir() / "Program Files" / "kapo";
    fs::path suiteDir = tp.stateDir() / "Program Files" / "tarnbox";
    fs::path out = tp.stateDir() / "record.json";
    std::vector<int> started;

    void SetUp() override {
        if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "the other account's programs take its ids");
        // Other accounts may run what lies in the install folders, as on a PC.
        fs::permissions(tp.stateDir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        sim.configure(tp.stateDir(), "alice");
        sim.setUserEnvironment("alice", "ARGV_RECORDER_OUT", out.string());
        install(kapoDir / "kapo.exe", "SOFTWARE\\kapo", kapoDir);
        install(suiteDir / "tarnbox.exe", "SOFTWARE\\tarnbox", suiteDir);
        DatabaseContent::releaseInstance();
    }
    void TearDown() override {
        for (int pid : started) {
            EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 30s));
        }
        DatabaseContent::releaseInstance();
    }

    void install(const fs::path& file, const std::string& keyPath, const fs::path& folder) {
        fs::create_directories(file.parent_path());
        fs::copy_file(ARGV_RECORDER_PATH, file);
        const platform::RegKey key{platform::RegHive::LocalMachine, keyPath, platform::RegView::Wow64_32};
        ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(key, "InstPath", platform::RegType::String,
                                                  platform::regStringBytes(folder.string())),
                  platform::RegStatus::Ok);
    }
    // The console user's programs run under the account `nobody`.
    void consoleUserIsNobody() { sim.setMachineAccount("alice", "nobody"); }
    void pointClientsAt(std::uint16_t port) {
        tp.host().editSettings().portKapo = port;
        tp.host().editSettings().portTarnbox = port;
    }
    // The program started last as the user, if any came within the wait (its record is taken away).
    std::optional<json> nextStart(std::chrono::milliseconds wait = 30s) {
        const auto rec = platform::testing::startRecord(out, wait);
        if (!rec.is_object()) return std::nullopt;
        fs::remove(out);
        started.push_back(rec["pid"].get<int>());
        return rec;
    }
    std::size_t logCount(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : tp.debugOutput().lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    static DeviceConnectInfo phone() {
        DeviceConnectInfo info;
        info.phoneIp = "192.168.137.2";
        info.phoneName = "Phone A";
        info.transformId = "1a2b";
        info.account = "13800138000";
        info.connectMedium = "BLE";
        info.deviceType = "phone";
        return info;
    }
};

// What every exchange with a PC client's port gave, as the service's callers see it.
struct Outcomes {
    bool deviceInfo = false;
    json deviceInfoOut = "untouched";
    bool connect = false;
    json connectResult;
    bool free = false;
    std::string busyType = "before-type";
    std::string status = "before-status";
    bool buryPoint = false;
    std::vector<bool> lists;
    bool relayClose = false;
    bool wlanHandOff = false;
    bool kapoHandOff = false;
};

}  // namespace

TEST_F(ClientPorts, EveryExchangeWithAClientsPortGoesOnlyToRootOrTheUser) {
    // The PC suite runs (its device lists go out only then).
    processes.setList({runningProgram(77, suiteDir / "tarnbox.exe")});
    struct Case {
        const char* what;
        std::uint32_t holder;
        bool consoleIsNobody;
        bool reaches;
    } cases[] = {
        {"another account's listener", kNobody, false, false},
        {"the console user's listener", kNobody, true, true},
        {"root's listener", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.consoleIsNobody) consoleUserIsNobody();
        const std::uint16_t port = localhttp::unusedPort();
        anotheraccount::AccountChild server = anotheraccount::serveHttp(c.holder, c.holder, port, kSquatterAnswer);
        ASSERT_EQ(server.readReport(30s), 'R');
        pointClientsAt(port);

        Outcomes o;
        o.deviceInfo = osko::NetworkInteraction::getPcDeviceInfo(o.deviceInfoOut);
        o.connect = osko::NetworkInteraction::ConnectDevice(
            {{"requestSource", "preconnect"}, {"eventId", "e-1"}, {"deviceId", "B1:phone"}}, o.connectResult);
        o.free = osko::NetworkInteraction::IsDeviceConnectable2("phone", o.busyType, o.status);
        o.buryPoint = osko::NetworkInteraction::sendBuryPoint(R"([{"eventId":"R688|10160","params":{},"type":1}])");
        for (const char* path : {"/queryAll", "/SSDPQueryAll", "/RH2RF_PUSH_GATT_CLIENT_LIST"}) {
            DeviceListReporter reporter(path, "ble", [] {
                return json::array({{{"account", "13800138000"}, {"openId", "open-id-of-the-user"}}});
            });
            reporter.setSleeper([](std::chrono::milliseconds) { return true; });
            o.lists.push_back(reporter.sendDevices(reporter.url()));
        }
        o.relayClose = osko::NetworkInteraction::sendHttpRequest(osko::NetworkInteraction::tarnboxUrl("/relayClose"),
                                                                 json{{"event", "relayClose"}});
        std::string account = "13800138000";
        o.wlanHandOff = osko::Utils::SendPhoneInfoToTarnbox1("192.168.137.2", "Phone A", "WLAN", "1a2b", 0, false,
                                                               account, "phone", "open-id-of-the-phone");
        ApplicationKapo kapo;
        DeviceConnectInfo info = phone();
        o.kapoHandOff = kapo.sendDeviceConnectionParam(info);
        // The refused hand-off started the real client instead (looked at in the test below).
        if (!c.reaches) {
            EXPECT_TRUE(nextStart());
        }

        const int received = server.finish();
        if (c.reaches) {
            EXPECT_GT(received, 0);
            EXPECT_TRUE(o.deviceInfo);
            EXPECT_EQ(o.deviceInfoOut["deviceId"], "ATTACKER-PC-ID");
            EXPECT_TRUE(o.connect);
            EXPECT_EQ(o.connectResult["reason"], "consent");
            EXPECT_FALSE(o.free);
            EXPECT_EQ(o.status, "held");
            EXPECT_EQ(o.lists, (std::vector<bool>{true, true, true}));
            EXPECT_TRUE(o.relayClose);
            continue;
        }
        // Nothing reached the other account, and every exchange failed as with no client there.
        EXPECT_EQ(received, 0);
        EXPECT_FALSE(o.deviceInfo);
        EXPECT_EQ(o.deviceInfoOut, "untouched");  // the PC's device id is never taken from it
        EXPECT_FALSE(o.connect);                  // nor the remembered phone's consent
        EXPECT_EQ(o.connectResult, (json{{"code", 20000}, {"reason", "UNKNOWN"}}));
        EXPECT_TRUE(o.free);
        EXPECT_EQ(o.busyType, "before-type");
        EXPECT_EQ(o.status, "before-status");
        EXPECT_TRUE(o.buryPoint);
        EXPECT_EQ(o.lists, (std::vector<bool>{false, false, false}));
        EXPECT_FALSE(o.relayClose);
        EXPECT_FALSE(o.wlanHandOff);
        EXPECT_FALSE(o.kapoHandOff);
        // One line names the holder, however many exchanges it refused.
        EXPECT_EQ(logCount("127.0.0.1:" + std::to_string(port) +
                           " is held by a program of account 65534, neither root's nor the user's: nothing is sent"),
                  1u);
    }
}

TEST_F(ClientPorts, AHandOffThatCannotGoToTheClientsPortStartsTheRealClient) {
    // How the classic Bluetooth flow hands a phone over: to the running client's port, else by
    // starting the client with the phone on its command line.
    const auto handOff = [](IApplicationFrontend& client, DeviceConnectInfo& info) {
        std::string exePath, installDir;
        client.isInstalled(exePath, installDir);
        if (client.isRunning()) return client.sendDeviceConnectionParam(info);
        return client.startUpWithDeviceConnectionParam(info, false, exePath);
    };
    const fs::path elsewhere = tp.stateDir() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(ARGV_RECORDER_PATH, elsewhere / "kapo.exe");
    fs::copy_file(ARGV_RECORDER_PATH, elsewhere / "tarnbox.exe");
    struct Case {
        const char* what;
        bool suite;
        bool clientRuns;              // the installed client runs as the user
        bool nameTakenByOther;        // a program of another account runs under the client's name
        std::optional<std::uint32_t> portHolder;  // whose program listens on the client's port
        bool clientStarted;
    } cases[] = {
        {"the client runs and listens", false, true, false, 0, false},
        {"another account holds the port of the running client", false, true, false, kNobody, true},
        {"another account runs a program of the client's name and holds its port", false, false, true, kNobody, true},
        {"another account runs a program of the client's name", false, false, true, std::nullopt, true},
        {"the suite runs and listens", true, true, false, 0, false},
        {"another account holds the port of the running suite", true, true, false, kNobody, true},
        {"another account runs a program of the suite's name and holds its port", true, false, true, kNobody, true},
        {"another account runs a program of the suite's name", true, false, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path installed = c.suite ? suiteDir / "tarnbox.exe" : kapoDir / "kapo.exe";
        std::vector<platform::ProcessEntry> list;
        if (c.clientRuns) list.push_back(runningProgram(50, installed));
        if (c.nameTakenByOther) list.push_back(runningProgram(60, elsewhere / installed.filename(), kNobody));
        processes.setList(list);
        const std::uint16_t port = localhttp::unusedPort();
        std::optional<anotheraccount::AccountChild> server;
        if (c.portHolder) {
            server.emplace(anotheraccount::serveHttp(*c.portHolder, *c.portHolder, port, "1#0"));
            ASSERT_EQ(server->readReport(30s), 'R');
        }
        pointClientsAt(port);

        std::unique_ptr<IApplicationFrontend> client =
            osko::frontend::createApplicationFrontend(c.suite ? osko::frontend::kAppSourceTarnbox
                                                              : osko::frontend::kAppSourceKapo);
        DeviceConnectInfo info = phone();
        handOff(*client, info);
        const auto start = nextStart(c.clientStarted ? 30s : 0ms);
        const int received = server ? server->finish() : 0;
        ASSERT_EQ(start.has_value(), c.clientStarted);
        if (!c.clientStarted) {
            EXPECT_GT(received, 0);
            continue;
        }
        EXPECT_EQ(received, 0);
        EXPECT_EQ((*start)["exe"], installed.string());
        EXPECT_EQ((*start)["argv"][1], "--h=192.168.137.2");
        EXPECT_EQ((*start)["uid"], ::geteuid());
    }
}

// What a program that did not end is doing: its state, the kernel function it sleeps in, its
// system call and its threads' stacks (as root), for a failure to say where it waits.
static std::string whereItWaits(std::uint32_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::string out = "release file written; the program still runs: ";
    std::istringstream status(readFile(proc / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 || line.rfind("Threads:", 0) == 0 || line.rfind("SigPnd:", 0) == 0 ||
            line.rfind("TracerPid:", 0) == 0) {
            out += line + "; ";
        }
    }
    out += "wchan " + readFile(proc / "wchan") + "; syscall " + readFile(proc / "syscall");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::string name = readFile(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out += "\n-- task " + task.path().filename().string() + " (" + name + ")\n" + readFile(task.path() / "stack");
    }
    return out;
}

TEST_F(ClientPorts, ARunningClientIsTheInstalledProgramOfRootOrTheUser) {
    // Programs really run: the process list is the machine's.
    processes.list.reset();
    const fs::path elsewhere = tp.stateDir() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path release = tp.stateDir() / "release";
    const fs::path relay = suiteDir / "relay" / "oskorelay.exe";
    fs::create_directories(relay.parent_path());
    fs::copy_file(ARGV_RECORDER_PATH, relay);
    for (const char* name : {"kapo.exe", "tarnbox.exe", "oskorelay.exe"}) fs::copy_file(ARGV_RECORDER_PATH, elsewhere / name);
    fs::create_symlink(kapoDir / "kapo.exe", elsewhere / "link-to-kapo.exe");
    struct Case {
        const char* what;
        fs::path program;
        const char* name;  // the name asked about
        std::optional<std::uint32_t> runAs;  // nullopt: the test's own account (root)
        bool consoleIsNobody;
        bool running;
    } cases[] = {
        {"the installed client, root's", kapoDir / "kapo.exe", "kapo.exe", std::nullopt, false, true},
        {"the installed suite, root's", suiteDir / "tarnbox.exe", "tarnbox.exe", std::nullopt, false, true},
        {"the installed relay, root's", relay, "oskorelay.exe", std::nullopt, false, true},
        {"the installed client started through a link elsewhere, root's", elsewhere / "link-to-kapo.exe", "kapo.exe",
         std::nullopt, false, true},
        {"the installed client, of another account", kapoDir / "kapo.exe", "kapo.exe", kNobody, false, false},
        {"the installed suite, of another account", suiteDir / "tarnbox.exe", "tarnbox.exe", kNobody, false, false},
        {"the installed relay, of another account", relay, "oskorelay.exe", kNobody, false, false},
        {"the installed client, of the console user", kapoDir / "kapo.exe", "kapo.exe", kNobody, true, true},
        {"a copy of the client's name elsewhere, root's", elsewhere / "kapo.exe", "kapo.exe", std::nullopt, false, false},
        {"a copy of the suite's name elsewhere, root's", elsewhere / "tarnbox.exe", "tarnbox.exe", std::nullopt, false,
         false},
        {"a copy of the relay's name elsewhere, root's", elsewhere / "oskorelay.exe", "oskorelay.exe", std::nullopt,
         false, false},
        {"a copy of the client's name elsewhere, of another account", elsewhere / "kapo.exe", "kapo.exe", kNobody, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.setMachineAccount("alice", c.consoleIsNobody ? "nobody" : "root");
        fs::remove(release);
        platform::ProcessStart start;
        start.program = c.program;
        start.environment = std::vector<std::string>{"ARGV_RECORDER_HOLD=" + release.string()};
        if (c.runAs) start.runAs = platform::RunAs{*c.runAs, *c.runAs, {}};
        std::uint32_t error = 0;
        const auto child = machine.platform().processes.start(start, error);
        ASSERT_TRUE(child) << error;
        // Wait until it runs its own program (not the starter's copy of itself).
        ASSERT_TRUE(waitUntil([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec) == fs::canonical(c.program);
        }, 30s));
        int pid = 0;
        const bool running = osko::ApplicationRuningMonitor::isAppRunning(c.name, pid);
        EXPECT_EQ(running, c.running);
        if (c.running) {
            EXPECT_EQ(pid, static_cast<int>(child->pid()));
        }
        std::ofstream(release).put('x');
        EXPECT_TRUE(child->wait(30s)) << whereItWaits(child->pid());
    }
}

// A client updated while it runs (the new file renamed over the installed one) still runs as the
// installed client: the phone goes to its port and no second client is started beside it. Only the
// installed path counts, and only for root's and the user's programs.
TEST_F(ClientPorts, AClientUpdatedWhileItRunsIsStillTheRunningClient) {
    // Programs really run: the process list is the machine's.
    processes.list.reset();
    const fs::path elsewhere = tp.stateDir() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path release = tp.stateDir() / "release";
    // Runs a copy of the client as the program given, then an update renames a new file over it.
    const auto runThenUpdate = [&](const fs::path& program, std::optional<std::uint32_t> runAs) {
        fs::copy_file(ARGV_RECORDER_PATH, program, fs::copy_options::overwrite_existing);
        fs::remove(release);
        platform::ProcessStart start;
        start.program = program;
        start.environment = std::vector<std::string>{"ARGV_RECORDER_HOLD=" + release.string()};
        if (runAs) start.runAs = platform::RunAs{*runAs, *runAs, {}};
        std::uint32_t error = 0;
        auto child = machine.platform().processes.start(start, error);
        EXPECT_TRUE(child) << error;
        if (!child) return child;
        EXPECT_TRUE(waitUntil([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec) == fs::canonical(program);
        }, 30s));
        const fs::path fresh = program.string() + ".new";
        fs::copy_file(ARGV_RECORDER_PATH, fresh, fs::copy_options::overwrite_existing);
        fs::rename(fresh, program);
        return child;
    };
    const auto letGo = [&](const std::shared_ptr<platform::IChildProcess>& child) {
        std::ofstream(release).put('x');
        EXPECT_TRUE(child->wait(30s));
    };
    {
        SCOPED_TRACE("the installed client, the user's");
        const auto client = runThenUpdate(kapoDir / "kapo.exe", std::nullopt);
        ASSERT_TRUE(client);
        int pid = 0;
        EXPECT_TRUE(osko::ApplicationRuningMonitor::isAppRunning("kapo.exe", pid));
        EXPECT_EQ(pid, static_cast<int>(client->pid()));
        // The classic Bluetooth flow's hand-off goes to the running client's port.
        const std::uint16_t port = localhttp::unusedPort();
        anotheraccount::AccountChild server = anotheraccount::serveHttp(0, 0, port, "1#0");
        ASSERT_EQ(server.readReport(30s), 'R');
        pointClientsAt(port);
        ApplicationKapo kapo;
        std::string exePath, installDir;
        ASSERT_TRUE(kapo.isInstalled(exePath, installDir));
        DeviceConnectInfo info = phone();
        const int startsBefore = processes.starts;
        if (kapo.isRunning()) {
            EXPECT_TRUE(kapo.sendDeviceConnectionParam(info));
        } else {
            kapo.startUpWithDeviceConnectionParam(info, false, exePath);
        }
        if (processes.starts != startsBefore) {
            ADD_FAILURE() << "a second client was started beside the running one";
            nextStart();
        }
        EXPECT_GT(server.finish(), 0);
        letGo(client);
    }
    const struct {
        const char* what;
        fs::path program;
        std::optional<std::uint32_t> runAs;
    } others[] = {
        {"a copy of the client elsewhere, root's", elsewhere / "kapo.exe", std::nullopt},
        {"the installed client, of another account", kapoDir / "kapo.exe", kNobody},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.what);
        const auto other = runThenUpdate(c.program, c.runAs);
        ASSERT_TRUE(other);
        int pid = 0;
        EXPECT_FALSE(osko::ApplicationRuningMonitor::isAppRunning("kapo.exe", pid));
        letGo(other);
    }
}

namespace {

// A datagram socket of the test's own account (root's) on address:port, with address reuse.
struct OwnDatagramSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    OwnDatagramSocket(const char* address, std::uint16_t port) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = anotheraccount::AccountChild::loopback(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
    ~OwnDatagramSocket() { ::close(fd); }
    // The next datagram within the wait; nullopt when none came.
    std::optional<std::string> next(std::chrono::milliseconds wait) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<std::size_t>(n)));
    }
};

void sendDatagram(std::uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = anotheraccount::AccountChild::loopback(port);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::close(fd);
}

bool ipv6Here() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A datagram the service sends to a port of 127.0.0.1 for the user's programs.
struct LocalDatagram {
    const char* what;
    const char* portName;  // as the line that says why it is not sent names the port
    std::function<void(platform::Settings&, std::uint16_t)> point;
    std::function<void()> send;
    std::string bytes;
};

const std::string kUsageEvent =
    R"({"createTime":1700000000123,"eventID":"R688|10253","isDayReport":0,"pType":0,"value":{"pc_ssid":"DemoNet"}})";

const LocalDatagram kLocalDatagrams[] = {
    {"the push service's client-id question", "push", [](platform::Settings& s, std::uint16_t p) { s.portPush = p; },
     [] { DatabaseContent::sendQueryClientId("open-id-of-the-user"); },
     R"({"cmd":"QUERY_CLIENT_ID","openId":"open-id-of-the-user"})"},
    {"a usage event", "usage", [](platform::Settings& s, std::uint16_t p) { s.portUsage = p; },
     [] { EventTracking().Send(kUsageEvent); }, kUsageEvent},
};

}  // namespace

// The open id in the push question, and the Wi-Fi name, addresses and phones in the usage events,
// go only where no other account's socket could take them: every bind the kernel delivers a
// datagram for 127.0.0.1 to counts (a socket bound to the loopback device is the one it prefers),
// one limited to IPv6 does not.
TEST_F(ClientPorts, ThePushQuestionAndTheUsageEventsGoOnlyToAPortOfRootOrTheUser) {
    const std::string otherAccount = "it is held by a program of account 65534, neither root's nor the user's";
    using Bind = anotheraccount::DatagramBind;
    struct Case {
        const char* what;
        std::optional<Bind> other;  // another account's socket on the port
        bool consoleIsNobody;       // ... and that account is the console user's
        const char* own;            // where root's socket is bound on the port, if anywhere
        bool sent;
        std::string logLine;
    } cases[] = {
        {"nobody listens", std::nullopt, false, nullptr, false, "no program listens on it"},
        {"another account's socket", Bind{}, false, nullptr, false, otherAccount},
        {"another account's wildcard socket beside root's", Bind{"0.0.0.0"}, false, "127.0.0.1", false, otherAccount},
        {"another account's mapped wildcard socket on lo beside root's wildcard one",
         Bind{"::ffff:0.0.0.0", false, "lo"}, false, "0.0.0.0", false, otherAccount},
        {"another account's dual-stack socket beside root's", Bind{"::"}, false, "0.0.0.0", false, otherAccount},
        {"another account's mapped loopback socket beside root's", Bind{"::ffff:127.0.0.1"}, false, "0.0.0.0", false,
         otherAccount},
        {"another account's IPv6-only socket beside root's", Bind{"::", true}, false, "0.0.0.0", true, ""},
        {"root's socket", std::nullopt, false, "127.0.0.1", true, ""},
        {"the console user's socket", Bind{}, true, nullptr, true, ""},
    };
    const bool v6 = ipv6Here();
    for (const LocalDatagram& datagram : kLocalDatagrams) {
        for (const Case& c : cases) {
            if (c.other && std::string_view(c.other->address).find(':') != std::string_view::npos && !v6) continue;
            SCOPED_TRACE(std::string(datagram.what) + ", " + c.what);
            sim.setMachineAccount("alice", c.consoleIsNobody ? "nobody" : "root");
            const std::uint16_t port = localhttp::unusedPort();
            datagram.point(tp.host().editSettings(), port);
            std::optional<anotheraccount::AccountChild> other;
            if (c.other) {
                other.emplace(anotheraccount::receiveDatagrams(kNobody, kNobody, port, *c.other));
                ASSERT_EQ(other->readReport(30s), 'R');
            }
            std::optional<OwnDatagramSocket> own;
            if (c.own) own.emplace(c.own, port);

            datagram.send();

            // A last datagram sent after it reaches one socket on the port (the one the kernel
            // prefers): by then whatever was sent before has come.
            std::vector<std::string> atOwn;
            std::string atOther;
            if (own || other) {
                sendDatagram(port, anotheraccount::kLastDatagram);
                ASSERT_TRUE(waitUntil([&] {
                    for (std::optional<std::string> d; own && (d = own->next(0ms));) atOwn.push_back(*d);
                    for (int r; other && (r = other->readReport(0ms)) >= 0;) atOther += static_cast<char>(r);
                    return std::count(atOwn.begin(), atOwn.end(), anotheraccount::kLastDatagram) > 0 ||
                           atOther.find('E') != std::string::npos;
                }, 30s));
            }
            if (other && atOther.find('E') == std::string::npos) {
                // Told to end, it first reads what still waits for it: its last report tells.
                if (const int last = other->finish(); last >= 0) atOther += static_cast<char>(last);
            }
            const std::string line = std::string(datagram.portName) + " port 127.0.0.1:" + std::to_string(port) + ": " +
                                     c.logLine;
            if (c.sent) {
                if (own) {
                    ASSERT_FALSE(atOwn.empty());
                    EXPECT_EQ(atOwn.front(), datagram.bytes);
                }
                // The console user's socket gets it; another account's limited to IPv6 cannot.
                EXPECT_EQ(std::count(atOther.begin(), atOther.end(), 'D'), c.consoleIsNobody ? 1 : 0) << atOther;
            } else {
                EXPECT_EQ(std::count(atOther.begin(), atOther.end(), 'D'), 0) << "a datagram reached the other account";
                EXPECT_EQ(std::count(atOwn.begin(), atOwn.end(), datagram.bytes), 0);
                EXPECT_EQ(logCount(line), 1u);
            }
        }
        // The same holder again: no second line.
        const std::uint16_t port = localhttp::unusedPort();
        sim.setMachineAccount("alice", "root");
        datagram.point(tp.host().editSettings(), port);
        anotheraccount::AccountChild other = anotheraccount::receiveDatagrams(kNobody, kNobody, port);
        ASSERT_EQ(other.readReport(30s), 'R');
        datagram.send();
        datagram.send();
        EXPECT_EQ(logCount(std::string(datagram.portName) + " port 127.0.0.1:" + std::to_string(port) + ": " + otherAccount),
                  1u);
        sendDatagram(port, anotheraccount::kLastDatagram);
        EXPECT_EQ(other.readReport(30s), 'E');
    }
    if (!v6) HARBO_SKIP_NOT_HERE("no IPv6 sockets here: the IPv6 binds were left out");
}
