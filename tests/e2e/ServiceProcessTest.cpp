#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "ChildProcess.h"
#include "TestPlatform.h"

using namespace platform::testing;
namespace fs = std::filesystem;

namespace {

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

struct ServiceProcess : ::testing::Test {
    TempDir state;
    fs::path appData = state.path() / "appdata";
    std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.path().string()}};

    void SetUp() override {
        const auto r = runProgram({HARBO_REG_PATH, "add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d",
                                   appData.string(), "/reg:32", "/f"},
                                  env);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::string logText() const {
        std::string all;
        const fs::path dir = appData / "tarnbox" / "log" / "conn_service_log";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.path().filename().string().rfind("ConnService_", 0) == 0) all += readFile(e.path());
        }
        return all;
    }
};

}  // namespace

TEST_F(ServiceProcess, LogsItsStartAndLeavesCleanlyOnStopSignals) {
    int runs = 0;
    for (const int sig : {SIGTERM, SIGINT}) {
        BackgroundProcess svc({HARBO_SERVICE_PATH}, env, (state.path() / ("svc" + std::to_string(sig))).string());
        ++runs;
        // Both runs append to the same daily file.
        ASSERT_TRUE(waitUntil([&] { return countOf(logText(), "harboService start") == static_cast<std::size_t>(runs); })) << svc.err();
        ASSERT_TRUE(svc.signal(sig));
        const auto status = svc.wait(std::chrono::seconds(5));
        ASSERT_TRUE(status.has_value()) << "did not stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_TRUE(waitUntil([&] {
            return logText().find("harboService stop on signal " + std::to_string(sig)) != std::string::npos;
        }));
    }
}

TEST_F(ServiceProcess, RefusesAMalformedSetting) {
    auto bad = env;
    bad["HARBO_PORT_COMMAND"] = "not-a-port";
    const auto r = runProgram({HARBO_SERVICE_PATH}, bad);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("HARBO_PORT_COMMAND"), std::string::npos);
}
