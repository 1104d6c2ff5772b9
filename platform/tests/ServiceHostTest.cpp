#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SystemdServiceManager.h"
#include "TestPlatform.h"
#include "platform/service_host.h"

using namespace platform;
namespace fs = std::filesystem;

TEST(SystemdServiceManager, InstallWritesARestartingUnitAndUninstallRemovesIt) {
    platform::testing::TempDir dir;
    ::setenv("HARBO_STATE_DIR", "/srv/state with \"quotes\"", 1);
    SystemdServiceManager mgr(dir.path() / "units");
    EXPECT_FALSE(mgr.isInstalled("harboService"));
    std::string err;
    EXPECT_EQ(mgr.uninstall("harboService", err), ServiceResult::NotInstalled);
    ServiceDefinition def{"harboService", "/opt/harbo dir/harboService", {}, true, 1000};
    ASSERT_EQ(mgr.install(def, err), ServiceResult::Ok) << err;
    ::unsetenv("HARBO_STATE_DIR");
    EXPECT_TRUE(mgr.isInstalled("harboService"));
    const std::string unit = platform::testing::readFile(mgr.unitPath("harboService"));
    EXPECT_NE(unit.find("ExecStart=\"/opt/harbo dir/harboService\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\nRestartSec=1000ms\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=\"HARBO_STATE_DIR=/srv/state with \\\"quotes\\\"\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    // Installing again replaces the definition.
    ASSERT_EQ(mgr.install(def, err), ServiceResult::Ok);
    EXPECT_EQ(mgr.uninstall("harboService", err), ServiceResult::Ok);
    EXPECT_FALSE(fs::exists(mgr.unitPath("harboService")));
    for (const char* bad : {"", "../evil", "a/b", ".hidden"}) {
        def.name = bad;
        EXPECT_EQ(mgr.install(def, err), ServiceResult::Failed) << bad;
    }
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
