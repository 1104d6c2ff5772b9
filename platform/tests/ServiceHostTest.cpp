#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "SystemdServiceManager.h"
#include "TestPlatform.h"
#include "platform/processes.h"
#include "platform/service_host.h"

#include <fstream>
#include <functional>

using namespace platform;
namespace fs = std::filesystem;

TEST(SystemdServiceManager, InstallWritesAnEnabledRestartingUnitAndUninstallStopsAndRemovesIt) {
    platform::testing::TestPlatform tp;
    platform::testing::TempDir dir;
    // A stand-in for systemctl that notes each call.
    const fs::path calls = dir.path() / "calls.txt";
    const fs::path systemctl = dir.path() / "systemctl";
    std::ofstream(systemctl) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n";
    fs::permissions(systemctl, fs::perms::owner_all);
    ::setenv("HARBO_STATE_DIR", "/srv/state with \"quotes\"", 1);
    ::setenv("HARBO_HOTSPOT_PASSPHRASE", "secret-pass-1", 1);
    SystemdServiceManager mgr(dir.path() / "units", systemctl, [&]() -> IProcesses& { return tp.platform().processes; });
    const auto takeCalls = [&] {
        std::string text = fs::exists(calls) ? platform::testing::readFile(calls) : std::string();
        fs::remove(calls);
        return text;
    };
    EXPECT_FALSE(mgr.isInstalled("harboService"));
    std::string err;
    ServiceSteps steps;
    EXPECT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::NotInstalled);
    EXPECT_TRUE(steps.empty());
    ServiceDefinition def{"harboService", "/opt/harbo dir/harboService", {}, true, 1000};
    def.environment["HARBO_PORT_LAN"] = "10291";  // the definition's own settings win
    ::setenv("HARBO_PORT_LAN", "1", 1);
    ASSERT_EQ(mgr.install(def, steps, err), ServiceResult::Ok) << err;
    ::unsetenv("HARBO_STATE_DIR");
    ::unsetenv("HARBO_HOTSPOT_PASSPHRASE");
    ::unsetenv("HARBO_PORT_LAN");
    EXPECT_EQ(takeCalls(), "daemon-reload\n");
    // Each step is told: the files it wrote, the link, the service manager told.
    EXPECT_EQ(steps, (ServiceSteps{"wrote " + mgr.environmentPath("harboService").string() +
                                       " (its HARBO_* settings, readable by its owner only)",
                                   "wrote " + mgr.unitPath("harboService").string() + " (runs /opt/harbo dir/harboService)",
                                   "linked " + mgr.wantsLink("harboService").string() + " (starts it at boot)",
                                   "ran " + systemctl.string() + " daemon-reload"}));
    EXPECT_TRUE(mgr.isInstalled("harboService"));

    // The unit: world-readable, no setting in it.
    const std::string unit = platform::testing::readFile(mgr.unitPath("harboService"));
    EXPECT_EQ(fs::status(mgr.unitPath("harboService")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_NE(unit.find("ExecStart=\"/opt/harbo dir/harboService\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=1000ms\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("EnvironmentFile=-" + mgr.environmentPath("harboService").string() + "\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    EXPECT_EQ(unit.find("HARBO_"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("secret-pass-1"), std::string::npos);
    // The settings: readable by their owner only.
    const std::string env = platform::testing::readFile(mgr.environmentPath("harboService"));
    EXPECT_EQ(fs::status(mgr.environmentPath("harboService")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(env.find("HARBO_STATE_DIR=\"/srv/state with \\\"quotes\\\"\"\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HARBO_HOTSPOT_PASSPHRASE=\"secret-pass-1\"\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HARBO_PORT_LAN=\"10291\"\n"), std::string::npos) << env;
    // Enabled for the boot target.
    EXPECT_EQ(fs::read_symlink(mgr.wantsLink("harboService")), mgr.unitPath("harboService"));

    // Installing again replaces the definition.
    ASSERT_EQ(mgr.install(def, steps, err), ServiceResult::Ok);
    EXPECT_EQ(takeCalls(), "daemon-reload\n");
    // Removing stops a running instance first; nothing of the service is left, and each step is told.
    steps.clear();
    EXPECT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::Ok);
    EXPECT_EQ(takeCalls(), "stop harboService.service\ndaemon-reload\n");
    EXPECT_EQ(steps, (ServiceSteps{"ran " + systemctl.string() + " stop harboService.service",
                                   "removed " + mgr.wantsLink("harboService").string(),
                                   "removed " + mgr.environmentPath("harboService").string(),
                                   "removed " + mgr.unitPath("harboService").string(),
                                   "ran " + systemctl.string() + " daemon-reload"}));
    for (const auto& f : {mgr.unitPath("harboService"), mgr.environmentPath("harboService"), mgr.wantsLink("harboService")}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
    }
    for (const char* bad : {"", "../evil", "a/b", ".hidden"}) {
        def.name = bad;
        EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Failed) << bad;
    }
}

// What systemd's own check says of a unit file: its exit code and what it printed.
platform::testing::RunResult verifyUnit(const fs::path& unit) {
    return platform::testing::runProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", "--generators=no",
                                          "--recursive-errors=no", unit.string()});
}

// systemd reads the unit as written: the program and the settings' file wherever they lie (paths
// with spaces, quotes or a "%" in them), with nothing it ignores or complains about.
TEST(SystemdServiceManager, SystemdAcceptsTheUnitWhereverItsFilesLie) {
    ASSERT_TRUE(fs::exists("/usr/bin/systemd-analyze")) << "systemd-analyze (Debian's systemd) is needed";
    platform::testing::TestPlatform tp;
    for (const char* folder : {"units", "unit folder", "units \"quoted\"", "units 100%", "units%n"}) {
        for (const bool autoStart : {true, false}) {
            SCOPED_TRACE(std::string(folder) + (autoStart ? ", enabled" : ", not enabled"));
            platform::testing::TempDir dir;
            fs::create_directories(dir.path() / "bin 100%");
            const fs::path program = dir.path() / "bin 100%" / "harbo Service";
            fs::copy_file("/bin/true", program);
            SystemdServiceManager mgr(dir.path() / folder, fs::path("/bin/true"),
                                      [&]() -> IProcesses& { return tp.platform().processes; });
            std::string err;
            ServiceSteps steps;
            ASSERT_EQ(mgr.install({"harboService", program, {"-x \"y\" 5%"}, autoStart, 1000}, steps, err),
                      ServiceResult::Ok)
                << err;
            const std::string unit = platform::testing::readFile(mgr.unitPath("harboService"));
            const auto verified = verifyUnit(mgr.unitPath("harboService"));
            EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err << unit;
            EXPECT_EQ(verified.out + verified.err, "") << unit;
        }
    }
    // What a unit cannot name is refused: a settings' file whose path would start a setting of its
    // own (a line break), a program systemd does not run (quotes,
    // backslashes and control characters in its path).
    platform::testing::TempDir dir;
    const struct {
        const char* units;
        const char* program;
        const char* why;
    } refused[] = {
        {"units\nExecStartPre=/bin/sh", "bin/harboService", "cannot be named in a unit"},
        {"units", "bin \"quoted\"/harboService", "systemd runs no program"},
        {"units", "bin\\/harboService", "systemd runs no program"},
        {"units", "bin\t/harboService", "systemd runs no program"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.units) + " " + r.program);
        fs::create_directories((dir.path() / r.program).parent_path());
        fs::copy_file("/bin/true", dir.path() / r.program, fs::copy_options::overwrite_existing);
        SystemdServiceManager mgr(dir.path() / r.units, fs::path("/bin/true"),
                                  [&]() -> IProcesses& { return tp.platform().processes; });
        std::string err;
        ServiceSteps steps;
        EXPECT_EQ(mgr.install({"harboService", dir.path() / r.program, {}, true, 1000}, steps, err), ServiceResult::Failed);
        EXPECT_NE(err.find(r.why), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(mgr.unitPath("harboService")));
        EXPECT_FALSE(fs::exists(mgr.environmentPath("harboService")));
    }
}

TEST(SystemdServiceManager, AServiceManagerThatFailsFailsTheChange) {
    platform::testing::TestPlatform tp;
    platform::testing::TempDir dir;
    SystemdServiceManager mgr(dir.path() / "units", fs::path("/bin/false"),
                              [&]() -> IProcesses& { return tp.platform().processes; });
    std::string err;
    ServiceSteps steps;
    EXPECT_EQ(mgr.install({"harboService", "/opt/harboService", {}, true, 1000}, steps, err), ServiceResult::Failed);
    EXPECT_NE(err.find("daemon-reload failed"), std::string::npos) << err;
    // A stop that fails leaves the unit in place.
    EXPECT_EQ(mgr.uninstall("harboService", steps, err), ServiceResult::Failed);
    EXPECT_NE(err.find("stop harboService.service failed"), std::string::npos) << err;
    EXPECT_TRUE(mgr.isInstalled("harboService"));
}

// The service runs as root: what it is registered with must be beyond other accounts' reach, and a
// link planted where the boot target's links go is never followed.
TEST(SystemdServiceManager, WhatAnotherAccountCouldChangeIsNotRegistered) {
    platform::testing::TestPlatform tp;
    struct Case {
        const char* what;
        // Prepares the folder: gives the program and the state folder to register.
        std::function<std::pair<fs::path, fs::path>(const fs::path& root)> prepare;
        const char* why;  // a part of the refusal
        bool needsRoot = false;
    };
    const auto program = [](const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "harboService") << "#!/bin/sh\n";
        fs::permissions(folder / "harboService", fs::perms::owner_all);
        return folder / "harboService";
    };
    const std::vector<Case> cases = {
        {"a link in place of the boot target's folder",
         [&](const fs::path& root) {
             fs::create_directories(root / "units");
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / "units" / "multi-user.target.wants");
             return std::make_pair(program(root / "bin"), root / "state");
         },
         "is not a folder"},
        {"a program folder everyone may write",
         [&](const fs::path& root) {
             const auto p = program(root / "open bin");
             fs::permissions(root / "open bin", fs::perms::all);
             return std::make_pair(p, root / "state");
         },
         "may be written by every account"},
        {"a program its group may write",
         [&](const fs::path& root) {
             const auto p = program(root / "bin");
             fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
             return std::make_pair(p, root / "state");
         },
         "may be written by its group"},
        {"a program reached through a link into an open folder",
         [&](const fs::path& root) {
             const auto p = program(root / "open");
             fs::permissions(root / "open", fs::perms::all);
             fs::create_directory_symlink(root / "open", root / "bin");
             return std::make_pair(root / "bin" / "harboService", root / "state");
         },
         "may be written by every account"},
        {"a state folder everyone may write",
         [&](const fs::path& root) {
             fs::create_directories(root / "state");
             fs::permissions(root / "state", fs::perms::all);
             return std::make_pair(program(root / "bin"), root / "state");
         },
         "may be written by every account"},
        {"a state folder to be made in a folder everyone may write (sticky as /tmp)",
         [&](const fs::path& root) {
             fs::create_directories(root / "shared");
             fs::permissions(root / "shared", fs::perms::all | fs::perms::sticky_bit);
             return std::make_pair(program(root / "bin"), root / "shared" / "state");
         },
         "may be written by every account"},
        {"a program folder of another account",
         [&](const fs::path& root) {
             const auto p = program(root / "bin");
             EXPECT_EQ(::chown((root / "bin").c_str(), 65534, 65534), 0);
             return std::make_pair(p, root / "state");
         },
         "belongs to account 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        platform::testing::TempDir dir;
        const auto [executable, state] = c.prepare(dir.path());
        SystemdServiceManager mgr(dir.path() / "units", fs::path("/bin/true"),
                                  [&]() -> IProcesses& { return tp.platform().processes; });
        ServiceDefinition def{"harboService", executable, {}, true, 1000};
        def.environment["HARBO_STATE_DIR"] = state.string();
        std::string err;
        ServiceSteps steps;
        EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Failed);
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(mgr.wantsLink("harboService")))) << "enabled anyway";
        if (fs::exists(dir.path() / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
        }
    }
    // The same, within reach of nobody else: registered. A sticky folder such as /tmp holding a
    // folder of the installer's own is fine.
    platform::testing::TempDir dir;
    fs::create_directories(dir.path() / "shared" / "mine");
    fs::permissions(dir.path() / "shared", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(dir.path() / "shared" / "mine", fs::perms::owner_all);
    const auto executable = program(dir.path() / "shared" / "mine" / "bin");
    SystemdServiceManager mgr(dir.path() / "units", fs::path("/bin/true"),
                              [&]() -> IProcesses& { return tp.platform().processes; });
    ServiceDefinition def{"harboService", executable, {}, true, 1000};
    def.environment["HARBO_STATE_DIR"] = (dir.path() / "state").string();
    std::string err;
    ServiceSteps steps;
    EXPECT_EQ(mgr.install(def, steps, err), ServiceResult::Ok) << err;
    EXPECT_EQ(fs::read_symlink(mgr.wantsLink("harboService")), mgr.unitPath("harboService"));
}

TEST(CrashReporter, WritesAReportAndEndsByTheSignal) {
    for (const int sig : {SIGSEGV, SIGABRT}) {
        platform::testing::TempDir dir;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            installCrashReporter((dir.path() / "harboService_x64").string());
            ::raise(sig);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        const std::tm tm = toLocalTime(std::chrono::system_clock::now());
        char name[64];
        std::strftime(name, sizeof name, "harboService_x64-%Y%m%d.dmp", &tm);
        const std::string report = platform::testing::readFile(dir.path() / name);
        EXPECT_NE(report.find("signal: " + std::to_string(sig)), std::string::npos) << report;
        EXPECT_NE(report.find("backtrace:"), std::string::npos);
    }
}

TEST(CrashReporter, NoFolderNoReport) {
    platform::testing::TempDir dir;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        installCrashReporter((dir.path() / "missing" / "harboService_x64").string());
        ::raise(SIGSEGV);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}
