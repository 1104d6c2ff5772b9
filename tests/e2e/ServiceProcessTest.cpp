#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "ChildProcess.h"
#include "FakeConnectionCenter.h"
#include "PlantedPlaces.h"
#include "RequiredSkip.h"
#include "ServiceRun.h"
#include "TestPlatform.h"

using namespace platform::testing;
namespace fs = std::filesystem;

namespace {

std::string today(const char* format) {
    const std::tm tm = platform::toLocalTime(std::chrono::system_clock::now());
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

struct ServiceProcess : ::testing::Test {
    TempDir state;
    fs::path appData = state.path() / "appdata";
    fs::path logDir = appData / "tarnbox" / "log" / "conn_service_log";
    fs::path units = state.path() / "units";
    std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.path().string()},
                                           {"HARBO_SYSTEMD_DIR", units.string()},
                                           {"HARBO_SYSTEMCTL", "/bin/true"},
                                           {"HARBO_PORT_COMMAND", "0"},
                                           {"HARBO_ADAPTERS", "none"},
                                           {"HARBO_PROCESSES", "state"}};

    RunResult reg(std::vector<std::string> args) {
        args.insert(args.begin(), HARBO_REG_PATH);
        return runProgram(args, env);
    }
    RunResult service(std::vector<std::string> args) {
        args.insert(args.begin(), HARBO_SERVICE_PATH);
        return runProgram(args, env);
    }

    void SetUp() override {
        fs::create_directories(appData);
        ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d", appData.string(), "/reg:32", "/f"}).exitCode, 0);
    }

    std::string logText() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logDir, ec)) {
            if (e.path().filename().string().rfind("ConnService_", 0) == 0) all += readFile(e.path());
        }
        return all;
    }
    bool hasLocalService() { return reg({"query", std::string("HKCR\\AppID\\{5811d225-c215-4015-8f23-ac64d9a518a6}"), "/v", "LocalService"}).exitCode == 0; }
};

}  // namespace

TEST_F(ServiceProcess, RegistrationSwitches) {
    const fs::path unit = units / "harboService.service";
    // Without its AppID the program does nothing, says why in its exit code, and what to do.
    const auto noKey = service({});
    EXPECT_EQ(noKey.exitCode, 2);
    EXPECT_NE(noKey.err.find("AppID key HKCR\\AppID\\{5811d225-c215-4015-8f23-ac64d9a518a6} is missing"),
              std::string::npos)
        << noKey.err;
    EXPECT_NE(noKey.err.find("\"harboService -RegServer\""), std::string::npos) << noKey.err;

    auto r = service({"/RegServer"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(hasLocalService());
    EXPECT_EQ(reg({"query", "HKCR\\AppID\\{5811d225-c215-4015-8f23-ac64d9a518a6}"}).exitCode, 0);

    // The command port the service is registered with is held for it by a socket unit.
    env["HARBO_PORT_COMMAND"] = "9197";
    r = service({"-Service"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(fs::exists(unit));
    const fs::path socket = units / "harboService.socket";
    ASSERT_TRUE(fs::exists(socket));
    const std::string text = readFile(unit);
    const std::string socketText = readFile(socket);
    EXPECT_NE(socketText.find("\nListenStream=127.0.0.1:9197\n"), std::string::npos) << socketText;
    EXPECT_NE(text.find("\nWants=harboService.socket\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(units / "sockets.target.wants" / "harboService.socket"));
    EXPECT_NE(text.find("Restart=on-failure\nRestartSec=1000ms\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"" + fs::canonical(HARBO_SERVICE_PATH).string() + "\""), std::string::npos) << text;
    // The settings lie beside the unit, readable by its owner only.
    const fs::path envFile = units / "harboService.env";
    EXPECT_NE(text.find("EnvironmentFile=-" + envFile.string() + "\n"), std::string::npos) << text;
    // systemd takes the unit as written (its own check, which needs no running systemd).
    const auto verified = runProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", "--generators=no",
                                      "--recursive-errors=no", unit.string(), socket.string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err << text << socketText;
    EXPECT_EQ(verified.out + verified.err, "") << text << socketText;
    EXPECT_EQ(text.find("HARBO_"), std::string::npos) << text;
    EXPECT_NE(readFile(envFile).find("HARBO_STATE_DIR=\"" + state.path().string() + "\""), std::string::npos);
    EXPECT_EQ(fs::status(envFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_symlink(units / "multi-user.target.wants" / "harboService.service"));
    EXPECT_TRUE(hasLocalService());

    // Installing again replaces the service.
    ASSERT_EQ(service({"/SERVICE"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(unit));
    EXPECT_TRUE(fs::exists(socket));

    ASSERT_EQ(service({"-UnregServer"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(units / "harboService.env"));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(fs::symlink_status(units / "sockets.target.wants" / "harboService.socket")));
    env["HARBO_PORT_COMMAND"] = "0";
    EXPECT_FALSE(hasLocalService());

    ASSERT_EQ(service({"-RegServerPerUser"}).exitCode, 0);
    EXPECT_FALSE(hasLocalService());
    ASSERT_EQ(service({"/unregserverperuser"}).exitCode, 0);
}

// Registering, and the registry tool, need no system service: they never reach for the system bus
// (whose services may hang, each costing its time-out).
TEST_F(ServiceProcess, ProgramsThatNeedNoSystemServiceStayOffTheSystemBus) {
    const fs::path socketPath = state.path() / "system_bus_socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socketPath.string();

    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/reg:32"}).exitCode, 0);
    for (const char* sw : {"/RegServer", "-Service", "-UnregServer", "-RegServerPerUser", "/unregserverperuser"}) {
        EXPECT_EQ(service({sw}).exitCode, 0) << sw;
    }
    const int reached = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(reached, 0) << "a program connected to the system bus";
    if (reached >= 0) ::close(reached);
    ::close(listener);
}

TEST_F(ServiceProcess, ConsoleAndServiceRunsLeaveCleanlyOnStopSignals) {
    ASSERT_EQ(service({"/RegServer"}).exitCode, 0);
    struct Case {
        bool asService;
        int sig;
    } cases[] = {{false, SIGTERM}, {false, SIGINT}, {true, SIGTERM}};
    std::size_t runs = 0;
    for (const auto& c : cases) {
        if (c.asService) {
            ASSERT_EQ(service({"-Service"}).exitCode, 0);
        }
        BackgroundProcess svc({HARBO_SERVICE_PATH}, env, (state.path() / ("svc" + std::to_string(runs))).string());
        ++runs;
        ASSERT_TRUE(waitUntil([&] {
            return countOf(logText(), "[RunMessageLoop] Start harboService, current version is: 3.5.0.0") == runs;
        })) << svc.err();
        ASSERT_TRUE(svc.signal(c.sig));
        const auto status = svc.wait(kStopBound);
        ASSERT_TRUE(status.has_value()) << "did not stop; its threads:\n" << threadsOf(svc.pid());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        ASSERT_TRUE(waitUntil([&] { return countOf(logText(), "OnStop end ...") == runs; }));
        const std::string text = logText();
        EXPECT_EQ(countOf(text, "handlerMessage end..."), runs);
        EXPECT_EQ(countOf(text, "Worker stop end ...."), runs);
        if (c.asService) {
            EXPECT_NE(text.find("InitializeSecurity"), std::string::npos);
            // The line tells what the service may do: start the user's programs as the user, as root.
            const bool root = ::geteuid() == 0;
            EXPECT_NE(text.find(root ? "enable privilege success" : "Can't enable privilege"), std::string::npos);
            EXPECT_EQ(text.find(root ? "Can't enable privilege" : "enable privilege success"), std::string::npos);
            EXPECT_NE(text.find("Service stopped"), std::string::npos);
        } else {
            EXPECT_NE(svc.out().find("start Run  ..."), std::string::npos);  // event-log texts on the console
        }
    }
}

TEST_F(ServiceProcess, AStopSignalDeliveredTwiceAtOnceIsOneOrderlyStop) {
    ASSERT_EQ(service({"/RegServer"}).exitCode, 0);
    // `timeout` signals the program and then its own process group (itself and the program): the
    // service gets SIGTERM twice at once. Its exit code is the service's (--preserve-status).
    const auto r = runProgram({"/usr/bin/timeout", "--preserve-status", "-s", "TERM", "3", HARBO_SERVICE_PATH}, env, {},
                              std::chrono::seconds(30));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("a second stop signal"), std::string::npos) << r.err;
    EXPECT_TRUE(waitUntil([&] { return countOf(logText(), "OnStop end ...") == 1; })) << logText();
}

TEST_F(ServiceProcess, ACrashLeavesAReportInTheLogFolder) {
    ASSERT_EQ(service({"/RegServer"}).exitCode, 0);
    std::size_t runs = 0;
    for (const int sig : {SIGSEGV, SIGABRT}) {
        const fs::path report = logDir / ("harboService_x64-" + today("%Y%m%d") + ".dmp");
        fs::remove(report);
        BackgroundProcess svc({HARBO_SERVICE_PATH}, env, (state.path() / ("crash" + std::to_string(sig))).string());
        ++runs;
        ASSERT_TRUE(waitUntil([&] { return countOf(logText(), "[RunMessageLoop] Start harboService") == runs; }));
        ASSERT_TRUE(svc.signal(sig));
        const auto status = svc.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
        const std::string text = readFile(report);
        EXPECT_NE(text.find("signal: " + std::to_string(sig)), std::string::npos) << sig << ": " << text;
    }
}

TEST_F(ServiceProcess, RefusesAMalformedSetting) {
    auto bad = env;
    bad["HARBO_PORT_COMMAND"] = "not-a-port";
    const auto r = runProgram({HARBO_SERVICE_PATH}, bad);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("HARBO_PORT_COMMAND"), std::string::npos);
}

// Whoever starts a program sets its environment, any byte in it: a setting's value in a refusal,
// and a folder a setting names in the judge's refusal of it, reach standard error (the journal,
// under systemd) as one line, a line feed as "%0a" and an ESC as "%1b", so a value cannot forge
// the next line nor drive the terminal that shows it.
TEST_F(ServiceProcess, ASettingsValueReachesStandardErrorAsOneLine) {
    const fs::path open = state.path() / "open\nharboService: started\x1b[2J";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string shown = state.path().string() + "/open%0aharboService: started%1b[2J";
    const struct {
        const char* program;
        const char* path;
        std::vector<std::string> args;
        const char* setting;
        std::string value;
        std::string line;  // the line after "<program>: " begins with it
    } cases[] = {
        {"harboService", HARBO_SERVICE_PATH, {}, "HARBO_WIFI_READ_MS", "5\nharboService: started",
         "HARBO_WIFI_READ_MS is not a number of milliseconds from 100 to 60000: '5%0aharboService: started'"},
        {"harboService", HARBO_SERVICE_PATH, {}, "HARBO_STATE_DIR", open.string(),
         "the state folder " + shown + " is refused: " + shown + ": every account can write it"},
        {"harboService", HARBO_SERVICE_PATH, {"-Service"}, "HARBO_STATE_DIR", open.string(),
         "the state folder " + shown + " is refused: " + shown + ": every account can write it"},
        {"harboServiceWin7", HARBO_WIN7_PATH, {}, "HARBO_STATE_DIR", open.string(),
         "the state folder " + shown + " is refused: " + shown + ": every account can write it"},
        {"harbo-reg", HARBO_REG_PATH, {"query", "HKLM\\SOFTWARE\\tarnbox"}, "HARBO_STATE_DIR", open.string(),
         "the state folder " + shown + " is refused: " + shown + ": every account can write it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + ", " + c.setting);
        auto run = env;
        run[c.setting] = c.value;
        auto args = c.args;
        args.insert(args.begin(), c.path);
        const auto r = runProgram(args, run);
        ASSERT_TRUE(r.exited);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.err.rfind(std::string(c.program) + ": " + c.line, 0), 0u) << r.err;
        EXPECT_EQ(countOf(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
}

// A state folder that another account made first, one its link leads to, or one an ACL lets it
// write, would give it what the service trusts (the install folders of the programs it starts as
// root among them): every program that works on it (harboService, harboServiceWin7 packaged as a
// root unit on the same folder, the registry tool) refuses it in every mode in one line before
// anything is written, there or through the link. A link the other account put at the registry's
// lock is never followed.
TEST_F(ServiceProcess, AStateFolderAnotherAccountCanChangeIsRefusedInEveryModeBeforeAnythingIsWritten) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders and links of another account");
    const e2e::PlantedStateFolders planted;
    const fs::path lockedThrough = state.path() / "made-through-the-lock";
    for (const auto& p : planted.folders()) {
        const fs::path registry = p.folder / "registry";
        if (!fs::is_directory(p.watched) || fs::exists(registry) || p.watched != p.folder) continue;
        fs::create_directory(registry);
        fs::create_symlink(lockedThrough, registry / "HKLM.json.lock");
        for (const fs::path& made : {registry, registry / "HKLM.json.lock"}) {
            ASSERT_EQ(::lchown(made.c_str(), e2e::PlantedStateFolders::kAccount, e2e::PlantedStateFolders::kAccount), 0);
        }
    }
    if (planted.aclsMissing()) {
        HARBO_SKIP_NEEDING("a file system that keeps POSIX ACLs, for the folders an ACL plants", *planted.aclsMissing());
    }
    const std::string key = "HKLM\\SOFTWARE\\tarnbox";
    const struct {
        const char* name;
        const char* path;
        std::vector<std::vector<std::string>> modes;
    } programs[] = {
        {"harboService", HARBO_SERVICE_PATH,
         {{}, {"-Service"}, {"-RegServer"}, {"-UnregServer"}, {"-RegServerPerUser"}, {"-UnregServerPerUser"}}},
        {"harboServiceWin7", HARBO_WIN7_PATH, {{}, {"-Service"}, {"-RegServer"}, {"-UnregServer"}}},
        {"harbo-reg", HARBO_REG_PATH,
         {{"query", key}, {"add", key, "/v", "InstPath", "/d", "/opt/tarnbox", "/reg:32", "/f"}, {"delete", key, "/f"}}},
    };
    for (const auto& program : programs) {
        for (const auto& p : planted.folders()) {
            for (const auto& mode : program.modes) {
                SCOPED_TRACE(std::string(program.name) + ", " + p.what + (mode.empty() ? "" : " " + mode.front()));
                const std::string before = folderListing(p.watched);
                auto args = mode;
                args.insert(args.begin(), program.path);
                auto run = env;
                run["HARBO_STATE_DIR"] = p.folder.string();
                const auto r = runProgram(args, run);
                ASSERT_TRUE(r.exited);
                EXPECT_EQ(r.exitCode, 1) << r.err;
                EXPECT_EQ(r.err.rfind(std::string(program.name) + ": the state folder " + p.folder.string() +
                                          " is refused: " + p.names,
                                      0),
                          0u)
                    << r.err;
                EXPECT_EQ(countOf(r.err, "\n"), 1u) << r.err;
                EXPECT_EQ(folderListing(p.watched), before);
                EXPECT_FALSE(fs::exists(units));
                EXPECT_FALSE(fs::exists(fs::symlink_status(lockedThrough)));
            }
        }
    }
}

namespace {

// A run of a program that plays the simulated world, with one more setting.
struct NamedFileCase {
    const char* what;
    const char* setting;
    fs::path value;
    std::string refused;  // the line after "<program>: " begins with it
};

}  // namespace

// Each file a setting names for the service to trust (the simulated world, the connection
// center's certificates) and each file the world names for its phones to take away or write is
// judged before anything of it is used: one of another account's, in its folder or through its
// link is refused, the start ends (exit 2) with one line naming the file and the account, and no
// file of root's is taken away or written. harboServiceWin7 plays the world as well.
TEST_F(ServiceProcess, AFileASettingOrTheWorldNamesThatAnotherAccountCouldChangeOrSteerStopsTheStart) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files, folders and links of another account");
    const platform::testing::PlantedPlaces p;
    using P = platform::testing::PlantedPlaces;
    const fs::path theirsCa = p.roots / "theirs.pem";
    fs::copy_file(centertest::centerCertificate().cert, theirsCa);
    ASSERT_EQ(::chown(theirsCa.c_str(), P::kOtherAccount, P::kOtherAccount), 0);
    fs::copy_file(centertest::centerCertificate().cert, p.roots / "center.pem");
    const NamedFileCase worlds[] = {
        {"a world of the other account's", "HARBO_SIM_WORLD", P::world(p.roots / "a.json", p.kept, p.report, P::kOtherAccount),
         "HARBO_SIM_WORLD " + (p.roots / "a.json").string() + " is refused: " + (p.roots / "a.json").string() +
             ": a file of another account (uid 65534) (it must be a file that only root can change)"},
        {"root's world through the other account's link", "HARBO_SIM_WORLD",
         (P::world(p.roots / "b.json", p.kept, p.report, 0), p.link / "b.json"),
         "HARBO_SIM_WORLD " + (p.link / "b.json").string() + " is refused: " + p.link.string() +
             ": a link of another account (uid 65534)"},
        {"a plugAgainFile through the other account's link", "HARBO_SIM_WORLD",
         P::world(p.roots / "c.json", p.link / "kept", p.report, 0),
         (p.roots / "c.json").string() + ": phones[].usb: the \"plugAgainFile\" " + (p.link / "kept").string() +
             " is refused: " + p.link.string() + ": a link of another account (uid 65534)"},
        {"a phoneReport in the other account's folder", "HARBO_SIM_WORLD",
         P::world(p.roots / "d.json", p.kept, p.theirs / "phones.jsonl", 0),
         (p.roots / "d.json").string() + ": cannot open the phones' report " + (p.theirs / "phones.jsonl").string() +
             ": " + p.theirs.string() + ": it belongs to another account (uid 65534)"},
    };
    const NamedFileCase certificates[] = {
        {"certificates of the other account's", "HARBO_CENTER_CA_FILE", theirsCa,
         "HARBO_CENTER_CA_FILE " + theirsCa.string() + " is refused: " + theirsCa.string() +
             ": a file of another account (uid 65534) (it must be a file that only root can change)"},
        {"root's certificates through the other account's link", "HARBO_CENTER_CA_FILE", p.link / "center.pem",
         "HARBO_CENTER_CA_FILE " + (p.link / "center.pem").string() + " is refused: " + p.link.string() +
             ": a link of another account (uid 65534)"},
    };
    const auto refusedBy = [&](const char* program, const char* name, const NamedFileCase& c) {
        SCOPED_TRACE(std::string(name) + ": " + c.what);
        auto run = env;
        run[c.setting] = c.value.string();
        const auto r = runProgram({program}, run);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.rfind(std::string(name) + ": " + c.refused, 0), 0u) << r.err;
        EXPECT_EQ(countOf(r.err, "\n"), 1u) << r.err;
        EXPECT_TRUE(p.untouched());
    };
    for (const auto& c : worlds) {
        refusedBy(HARBO_SERVICE_PATH, "harboService", c);
        refusedBy(HARBO_WIN7_PATH, "harboServiceWin7", c);
    }
    for (const auto& c : certificates) refusedBy(HARBO_SERVICE_PATH, "harboService", c);
    EXPECT_FALSE(fs::exists(p.theirs / "phones.jsonl"));
}

// The service manager's control program a setting names (HARBO_SYSTEMCTL) runs with root's rights:
// one of another account's, or reached through its link, is run neither by -Service nor by
// -UnregServer. Each fails with one line naming it and the account at fault, writes no unit and
// removes none.
TEST_F(ServiceProcess, AControlProgramAnotherAccountCouldChangeOrSteerIsNotRun) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files and links of another account");
    const platform::testing::PlantedPlaces p;
    using P = platform::testing::PlantedPlaces;
    const fs::path ran = p.roots / "ran";
    const auto noting = [&](const fs::path& file, std::uint32_t owner) {
        std::ofstream(file) << "#!/bin/sh\necho \"$*\" >> '" << ran.string() << "'\n";
        fs::permissions(file, platform::testing::kOpen);
        EXPECT_EQ(::chown(file.c_str(), owner, owner), 0);
        return file;
    };
    noting(p.roots / "systemctl", 0);
    const std::string only = " (it must be a program that only root can change, its folders included)\n";
    const NamedFileCase cases[] = {
        {"a control program of the other account's", "HARBO_SYSTEMCTL", noting(p.roots / "theirs", P::kOtherAccount),
         (p.roots / "theirs").string() + ": a file of another account (uid 65534)"},
        {"root's control program through the other account's link", "HARBO_SYSTEMCTL", p.link / "systemctl",
         p.link.string() + ": a link of another account (uid 65534)"},
    };
    const fs::path unit = units / "harboService.service";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refused = "the service manager's control program " + c.value.string() + " is not run: " + c.refused + only;
        auto planted = env;
        planted[c.setting] = c.value.string();
        // The line, and no other that names the program.
        const auto saysOnce = [&](const std::string& err, const std::string& line) {
            const bool said = err.rfind(line, 0) == 0 || err.find("\n" + line) != std::string::npos;
            return said && countOf(err, "control program") == 1;
        };
        auto r = runProgram({HARBO_SERVICE_PATH, "-Service"}, planted);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_TRUE(saysOnce(r.err, "Could not create service: not installed: " + refused)) << r.err;
        EXPECT_FALSE(fs::exists(unit));
        // Registered with a control program of root's, the service is not removed through the other.
        ASSERT_EQ(service({"-Service"}).exitCode, 0);
        r = runProgram({HARBO_SERVICE_PATH, "-UnregServer"}, planted);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_TRUE(saysOnce(r.err, "Could not delete service: " + refused)) << r.err;
        EXPECT_TRUE(fs::exists(unit));
        ASSERT_EQ(service({"-UnregServer"}).exitCode, 0);
        EXPECT_FALSE(fs::exists(ran)) << readFile(ran);
    }
    EXPECT_TRUE(p.untouched());
}

// Nothing of the world is played before the run knows that it starts: a run that then refuses to
// start (its AppID key is not registered) neither takes a file away nor writes its report.
TEST_F(ServiceProcess, ARunThatRefusesToStartPlaysNothingOfItsWorld) {
    const fs::path plugAgain = state.path() / "plug-again";
    const fs::path report = state.path() / "phones.jsonl";
    std::ofstream(plugAgain).close();
    auto run = env;
    run["HARBO_SIM_WORLD"] =
        platform::testing::PlantedPlaces::world(state.path() / "world.json", plugAgain, report, ::geteuid()).string();
    const auto r = runProgram({HARBO_SERVICE_PATH}, run);
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("AppID key"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(plugAgain));
    EXPECT_FALSE(fs::exists(report));
}

// The user's own folder (made when missing, with its parents), a folder of root's under /var/lib
// and one reached through the user's own link: registered and run.
TEST_F(ServiceProcess, TheUsersOwnStateFolderAFolderOfRootsAndOneThroughTheUsersOwnLinkAreTaken) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a folder of root's under /var/lib");
    std::string varLib = "/var/lib/harbo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(varLib.data()), nullptr);
    const struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removed{varLib};
    const fs::path target = state.path() / "target";
    fs::create_directory(target);
    fs::create_directory_symlink(target, state.path() / "link");
    const struct {
        const char* what;
        fs::path folder;
    } cases[] = {
        {"the user's own, made with its parents", state.path() / "own" / "a" / "state"},
        {"root's under /var/lib", varLib},
        {"through the user's own link", state.path() / "link"},
    };
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = env;
        run["HARBO_STATE_DIR"] = c.folder.string();
        const auto registered = runProgram({HARBO_SERVICE_PATH, "-RegServer"}, run);
        ASSERT_EQ(registered.exitCode, 0) << registered.err;
        const fs::path data = c.folder / "appdata";
        const auto reg = runProgram({HARBO_REG_PATH, "add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d",
                                     data.string(), "/reg:32", "/f"}, run);
        ASSERT_EQ(reg.exitCode, 0) << reg.err;
        BackgroundProcess svc({HARBO_SERVICE_PATH}, run, (state.path() / ("svc" + std::to_string(runs++))).string());
        const fs::path log = data / "tarnbox" / "log" / "conn_service_log";
        const auto started = [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(log, ec)) {
                if (readFile(e.path()).find("[RunMessageLoop] Start harboService") != std::string::npos) return true;
            }
            return false;
        };
        ASSERT_TRUE(waitUntil(started, std::chrono::seconds(60))) << svc.err();
        ASSERT_TRUE(svc.signal(SIGTERM));
        const auto status = svc.wait(kStopBound);
        ASSERT_TRUE(status.has_value()) << "did not stop; its threads:\n" << threadsOf(svc.pid());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << svc.err();
    }
    // Made by the service's first run: 0700, the parents too.
    for (const fs::path& made : {state.path() / "own", state.path() / "own" / "a", state.path() / "own" / "a" / "state"}) {
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    }
    EXPECT_TRUE(fs::exists(target / "harboService.lock"));
}

// Asked for help, the program prints the command lines it takes and does nothing else: no state
// folder is made (the named one, or the default one in the home folder), no unit is written, and
// a folder that -Service registered does not start a service.
TEST(ServiceHelp, PrintsTheCommandLinesAndTouchesNoFolder) {
    TempDir root;
    const fs::path state = root.path() / "state";
    const fs::path home = root.path() / "home";
    const fs::path units = root.path() / "units";
    fs::create_directories(home);
    const std::map<std::string, std::string> named{{"HARBO_STATE_DIR", state.string()},
                                                   {"HARBO_SYSTEMD_DIR", units.string()},
                                                   {"HARBO_SYSTEMCTL", "/bin/true"},
                                                   {"HOME", home.string()},
                                                   {"XDG_STATE_HOME", ""}};
    auto byDefault = named;
    byDefault["HARBO_STATE_DIR"] = "";  // unset: the default below the home folder
    const struct {
        std::vector<std::string> args;
        const std::map<std::string, std::string>& env;
    } cases[] = {{{"-h"}, named},        {{"--help"}, named},          {{"-?"}, named},
                 {{"/?"}, named},        {{"/H"}, named},              {{"-Help"}, named},
                 {{"--help"}, byDefault}, {{"-Service", "--help"}, named}, {{"-h", "/UnregServer"}, byDefault}};
    for (const auto& c : cases) {
        std::vector<std::string> argv{HARBO_SERVICE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(c.args) + (&c.env == &named ? " HARBO_STATE_DIR" : " default folder"));
        const auto r = runProgram(argv, c.env, {}, std::chrono::seconds(30));
        ASSERT_TRUE(r.exited) << "it ran on: " << r.err;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const char* line : {"  -Service ", "  -RegServer ", "  -UnregServer ", "  -RegServerPerUser ",
                                 "  -UnregServerPerUser ", "  (no switch) ", "\"-\" or \"/\""}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(units)));
        EXPECT_TRUE(fs::is_empty(home)) << "made in the home folder: " << fs::directory_iterator(home)->path();
    }
}

TEST_F(ServiceProcess, HelpOnAFolderTheServiceIsRegisteredOnStartsNoService) {
    ASSERT_EQ(service({"-Service"}).exitCode, 0);
    ASSERT_TRUE(hasLocalService());
    const std::string logBefore = logText();
    const auto r = service({"--help"});
    ASSERT_TRUE(r.exited) << "it ran on: " << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("usage: harboService"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(state.path() / "harboService.lock")));
    EXPECT_EQ(logText(), logBefore);
}

// -Service takes the service's own settings of its environment into the installed service's
// settings, lists each (the passphrase without its value), and leaves out, with one warning naming
// them, the demo's, the tests', the build's and its own HARBO_* variables.
TEST_F(ServiceProcess, TheInstalledServiceGetsOnlyTheServicesOwnSettings) {
    env["HARBO_PORT_LAN"] = "10291";
    env["HARBO_USB"] = "none";
    env["HARBO_ALLOWED_ORIGINS"] = "https://client.example";
    env["HARBO_HOTSPOT_PASSPHRASE"] = "secret-pass-9";
    const std::vector<std::string> others{"HARBO_JOBS", "HARBO_PROCESSES", "HARBO_REQUIRE_ALL_TESTS", "HARBO_SIM_WORLD",
                                          "HARBO_SYSTEMCTL", "HARBO_SYSTEMD_DIR", "HARBO_PORT_COMAND"};
    env["HARBO_JOBS"] = "3";
    env["HARBO_REQUIRE_ALL_TESTS"] = "1";
    env["HARBO_SIM_WORLD"] = (state.path() / "sim-world.json").string();
    env["HARBO_PORT_COMAND"] = "19197";  // misspelt: no setting of the service
    std::ofstream(env["HARBO_SIM_WORLD"]) << "{}";
    const auto r = service({"-Service"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // The settings file holds the service's own settings and nothing else.
    const std::string written = readFile(units / "harboService.env");
    std::set<std::string> names;
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
    const std::set<std::string> own{"HARBO_ADAPTERS", "HARBO_ALLOWED_ORIGINS", "HARBO_HOTSPOT_PASSPHRASE",
                                    "HARBO_PORT_COMMAND", "HARBO_PORT_LAN", "HARBO_STATE_DIR", "HARBO_USB"};
    // (whatever service setting the test's own environment holds goes along too)
    std::set<std::string> extra;
    std::set_difference(names.begin(), names.end(), own.begin(), own.end(), std::inserter(extra, extra.end()));
    for (const auto& name : extra) {
        EXPECT_TRUE(std::getenv(name.c_str())) << name << " was written: no setting of the service";
        EXPECT_EQ(std::find(others.begin(), others.end(), name), others.end()) << name;
    }
    for (const auto& name : own) EXPECT_TRUE(names.count(name)) << name << " was left out\n" << written;
    EXPECT_NE(written.find("HARBO_HOTSPOT_PASSPHRASE=\"secret-pass-9\"\n"), std::string::npos);
    EXPECT_EQ(readFile(units / "harboService.service").find("HARBO_"), std::string::npos);

    // Each one written is listed; the passphrase's value shows nowhere.
    for (const std::string& line : std::vector<std::string>{"    HARBO_PORT_LAN=10291\n", "    HARBO_USB=none\n",
                                   "    HARBO_ALLOWED_ORIGINS=https://client.example\n",
                                   "    HARBO_HOTSPOT_PASSPHRASE=(set, not shown)\n",
                                   "    HARBO_STATE_DIR=" + state.path().string() + "\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_EQ((r.out + r.err).find("secret-pass-9"), std::string::npos);
    // One warning names every variable left out.
    const std::string warning = "harboService: warning: left out of the service's settings";
    EXPECT_EQ(countOf(r.err, warning), 1u) << r.err;
    const std::string warned = r.err.substr(r.err.find(warning), r.err.find('\n', r.err.find(warning)) - r.err.find(warning));
    for (const auto& name : others) EXPECT_NE(warned.find(name), std::string::npos) << name << "\n" << warned;
}
