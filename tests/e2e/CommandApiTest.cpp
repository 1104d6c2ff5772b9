/*
 * Starts the real service as a child process in a temporary state folder and checks one heartBeat
 * exchange, the socket's bind address and a clean stop. The registry value and /RegServer come
 * before the launch, all under one environment. The port is learnt from the service's log, then
 * used for both the HTTP request and the lookup in the kernel's socket table.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "ChildProcess.h"
#include "LocalHttpSupport.h"
#include "ServiceRun.h"
#include "TestPlatform.h"

using namespace platform::testing;
namespace fs = std::filesystem;

namespace {

// The local address and state of the listening TCP socket on port, from the kernel's socket table.
std::optional<std::string> listeningAddress(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN; accepted connections share the local port but have another state.
        // For port 8080 the row's "0100007F:1F90" ends in "1F90", and dropping five characters
        // leaves "0100007F".
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex) {
            return local.substr(0, local.size() - 5);
        }
    }
    return std::nullopt;
}

}  // namespace

TEST(CommandApi, TheServiceAnswersHeartBeatOnLoopbackOnly) {
    TempDir state;
    const fs::path appData = state.path() / "appdata";
    fs::create_directories(appData);
    const std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.path().string()},
                                                 {"HARBO_SYSTEMD_DIR", (state.path() / "units").string()},
                                                 {"HARBO_SYSTEMCTL", "/bin/true"},
                                                 {"HARBO_PORT_COMMAND", "0"},
                                                 {"HARBO_ADAPTERS", "none"},
                                                 {"HARBO_PROCESSES", "state"}};
    ASSERT_EQ(runProgram({HARBO_REG_PATH, "add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d", appData.string(), "/reg:32", "/f"}, env).exitCode, 0);
    ASSERT_EQ(runProgram({HARBO_SERVICE_PATH, "/RegServer"}, env).exitCode, 0);

    BackgroundProcess svc({HARBO_SERVICE_PATH}, env, (state.path() / "svc").string());
    // The port the server bound is in its log line.
    const fs::path log = platform::testing::todaysServiceLog(appData);
    // The match holds iterators into text, so text must outlive it and stay unchanged once the
    // wait succeeds.
    std::smatch m;
    std::string text;
    const std::regex listening("http server listening on ([0-9.]+):([0-9]+)");
    ASSERT_TRUE(waitUntil([&] {
        text = readFile(log);
        return std::regex_search(text, m, listening);
    })) << svc.err();
    EXPECT_EQ(m[1].str(), "127.0.0.1");
    const auto port = static_cast<std::uint16_t>(std::stoi(m[2].str()));

    // The number before "#" is the body's length in bytes: 32 here, 40 in the reply.
    const std::string body = R"({"args":[0],"event":"heartBeat"})";
    const auto reply = localhttp::rawExchange(port, localhttp::httpRequest("POST", "32#" + body, {"Connection: close"}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"(40#{"error":0,"error_message":"http Alive"})");
    EXPECT_EQ(listeningAddress(port), std::optional<std::string>("0100007F"));  // 127.0.0.1, nothing wider

    ASSERT_TRUE(svc.signal(SIGTERM));
    const auto status = svc.wait(e2e::kStopBound);
    ASSERT_TRUE(status.has_value()) << "did not stop; its threads:\n" << e2e::threadsOf(svc.pid());
    // A service killed by the unhandled signal would fail WIFEXITED, so this proves it handled
    // SIGTERM and returned 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}
