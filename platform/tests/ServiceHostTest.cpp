#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SystemdServiceManager.h"
#include "TestPlatform.h"
#include "platform/processes.h"
#include "platform/service_host.h"

#include <fstream>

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
    EXPECT_NE(unit.find("EnvironmentFile=-\"" + mgr.environmentPath("harboService").string() + "\"\n"), std::string::npos)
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
