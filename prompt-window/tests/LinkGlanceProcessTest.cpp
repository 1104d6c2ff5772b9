// The built LinkGlance as a child process: the auto-answer of a remembered phone, the single
// instance, and its answer read by the real service.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "ChildProcess.h"
#include "CookieXServer.h"
#include "DbusTestBus.h"
#include "LocalHttpSupport.h"
#include "TestPlatform.h"

using namespace platform::testing;
namespace fs = std::filesystem;

namespace {

const std::string kAgreeBody = R"(29#{"event":"QtAgree","args":[]})";

class LinkGlanceRun {
public:
    fs::path appData() const { return state_.path() / "users" / "alice" / "AppData" / "Roaming" / "LinkGlance"; }

    void remember(const std::string& content) {
        fs::create_directories(appData());
        std::ofstream(appData() / "allow_devices", std::ios::binary) << content;
    }

    std::map<std::string, std::string> env(std::uint16_t commandPort) const {
        return {{"HARBO_STATE_DIR", state_.path().string()}, {"HARBO_USER", "alice"},
                {"HARBO_PORT_COMMAND", std::to_string(commandPort)}, {"HARBO_ADAPTERS", "none"},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }
    const fs::path& state() const { return state_.path(); }

private:
    TempDir state_;
};

localhttp::FakeHttpPeer::Script serviceReply() {
    return [](const auto&) { return localhttp::FakeHttpPeer::Answer{200, R"(35#{"error":0,"error_message":"Close"})"}; };
}

}  // namespace

TEST(LinkGlanceProgram, ARememberedPhoneIsAllowedAndTheProgramEnds) {
    struct Case {
        std::string name, key;
    };
    // Arguments that look like Qt's own options are only the phone's name and key.
    const std::vector<Case> cases = {{"Phone A", "1a2b"}, {"-platform", "nosuchplatform"}, {"-stylesheet", "x.qss"}};
    for (const Case& c : cases) {
        LinkGlanceRun run;
        localhttp::FakeHttpPeer peer(serviceReply());
        run.remember(c.key + "\r\n");
        const RunResult r = runProgram({LINK_GLANCE_PATH, c.name, c.key}, run.env(peer.port()), {}, std::chrono::seconds(60));
        ASSERT_TRUE(r.exited) << c.name << r.err;
        EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
        EXPECT_NE(r.out.find("result:200"), std::string::npos) << r.out;
        const auto seen = peer.seen();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].body, kAgreeBody);
    }
}

TEST(LinkGlanceProgram, ASecondStartWhileTheWindowIsOpenEndsAtOnceWithoutAnswering) {
    LinkGlanceRun run;
    localhttp::FakeHttpPeer peer(serviceReply());
    run.remember("1a2b\r\n");
    BackgroundProcess first({LINK_GLANCE_PATH, "Phone A", "not-listed"}, run.env(peer.port()),
                            (run.state() / "first").string());
    // The first one reads the list (and so holds the instance) before it waits for the user.
    ASSERT_TRUE(waitUntil([&] { return first.err().find("1a2b") != std::string::npos; }, std::chrono::seconds(30)))
        << first.err();

    // Even a remembered phone gets no answer from the second start.
    const RunResult second = runProgram({LINK_GLANCE_PATH, "Phone B", "1a2b"}, run.env(peer.port()), {}, std::chrono::seconds(60));
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)).has_value());  // the first still waits for the user
    EXPECT_TRUE(peer.seen().empty());

    ASSERT_TRUE(first.signal(SIGKILL));
    ASSERT_TRUE(first.wait(std::chrono::seconds(10)).has_value());
    // The instance goes with its process, however it ended.
    const RunResult third = runProgram({LINK_GLANCE_PATH, "Phone B", "1a2b"}, run.env(peer.port()), {}, std::chrono::seconds(60));
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_EQ(peer.seen().size(), 1u);
}

// The answer reaches the running service's command API and its handler. No prompt of the service
// waits for it here, so the service refuses it (only the prompt it started waits for an answer).
TEST(LinkGlanceProgram, TheAnswerReachesTheService) {
    LinkGlanceRun run;
    const fs::path suiteData = run.state() / "suite-data";
    fs::create_directories(suiteData);
    auto env = run.env(0);
    env["HARBO_SYSTEMD_DIR"] = (run.state() / "units").string();
    ASSERT_EQ(runProgram({HARBO_REG_PATH, "add", "HKLM\\SOFTWARE\\tarnbox", "/v", "AppData", "/d", suiteData.string(),
                          "/reg:32", "/f"}, env).exitCode, 0);
    ASSERT_EQ(runProgram({HARBO_SERVICE_PATH, "/RegServer"}, env).exitCode, 0);
    BackgroundProcess service({HARBO_SERVICE_PATH}, env, (run.state() / "svc").string());
    const fs::path log = todaysServiceLog(suiteData);
    std::smatch m;
    std::string text;
    const std::regex listening("http server listening on ([0-9.]+):([0-9]+)");
    ASSERT_TRUE(waitUntil([&] {
        text = readFile(log);
        return std::regex_search(text, m, listening);
    }, std::chrono::seconds(30))) << service.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(m[2].str()));

    run.remember("1a2b\r\n");
    const RunResult r = runProgram({LINK_GLANCE_PATH, "Phone A", "1a2b"}, run.env(port), {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(R"({"error":-10000,"error_message":"UNKNOWN"})"), std::string::npos) << r.out;
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find("enter QtAgree handler") != std::string::npos; }));
    EXPECT_TRUE(waitUntil([&] {
        return readFile(log).find("QtAgree refused: no connection prompt waits for an answer") != std::string::npos;
    }));

    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_TRUE(service.wait(std::chrono::seconds(10)).has_value());
}

// A session whose display it cannot reach: no abort of Qt's, but one line on why, the refusal
// posted for the user (nobody can answer a window that is not shown) and the exit code that tells
// the service so.
TEST(LinkGlanceProgram, WithoutAReachableDisplayItRefusesAndSaysWhy) {
    LinkGlanceRun run;
    localhttp::FakeHttpPeer peer(serviceReply());
    auto env = run.env(peer.port());
    for (const char* unset : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
        env[unset] = "";
    }
    env["XDG_SESSION_ID"] = "7";
    env["HOME"] = run.state().string();
    const RunResult r = runProgram({LINK_GLANCE_PATH, "Phone A", "1a2b"}, env, {}, std::chrono::seconds(60));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(r.err, "LinkGlance: the prompt could not reach the display of session 7: Wayland: no WAYLAND_DISPLAY; X11: "
                     "no DISPLAY (no session bus)\n");
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"(30#{"event":"QtRefuse","args":[]})");
}

// On an X11 desktop whose server takes only the session's cookie (kept in the runtime folder, as
// a display manager keeps it, not in ~/.Xauthority), the window is shown with that cookie: given
// in the environment, or published by the desktop in the user's service manager only (with
// Xwayland's display, as on a Wayland desktop whose compositor the prompt cannot use).
TEST(LinkGlanceProgram, ItsWindowIsShownOnAnX11DisplayWithTheSessionsCookie) {
    for (const bool fromManager : {false, true}) {
        SCOPED_TRACE(fromManager ? "from the user's service manager" : "from the environment");
        LinkGlanceRun run;
        CookieXServer x(run.state() / "x");
        localhttp::FakeHttpPeer peer(serviceReply());
        auto env = run.env(peer.port());
        for (const char* unset : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) env[unset] = "";
        env["HOME"] = run.state().string();
        std::unique_ptr<DbusTestBus> userBus;
        if (fromManager) {
            if (const std::string missing = DbusTestBus::missingTools(); !missing.empty()) GTEST_SKIP() << missing;
            userBus = std::make_unique<DbusTestBus>();
            userBus->startMock("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager");
            sdbus::createProxy(userBus->client(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1")
                ->callMethod("AddProperty")
                .onInterface(DbusTestBus::kMockInterface)
                .withArguments(std::string("org.freedesktop.systemd1.Manager"), std::string("Environment"),
                               sdbus::Variant(std::vector<std::string>{"WAYLAND_DISPLAY=wayland-9", "DISPLAY=" + x.display(),
                                                                       "XAUTHORITY=" + x.authority().string()}));
            env["DBUS_SESSION_BUS_ADDRESS"] = userBus->address();
            env["XDG_RUNTIME_DIR"] = run.state().string();
        } else {
            env["DISPLAY"] = x.display();
            env["XAUTHORITY"] = x.authority().string();
        }
        BackgroundProcess prompt({LINK_GLANCE_PATH, "Phone A", "not-listed"}, env, (run.state() / "prompt").string());
        std::string tree;
        const bool shown = waitUntil(
            [&] {
                tree = runProgram({"/usr/bin/xwininfo", "-root", "-tree"},
                                  {{"DISPLAY", x.display()}, {"XAUTHORITY", x.authority().string()}})
                           .out;
                return tree.find("\"MainWindow\"") != std::string::npos;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(shown) << tree << prompt.err();
        EXPECT_FALSE(prompt.wait(std::chrono::milliseconds(0)).has_value()) << prompt.err();  // it waits for the user
        ASSERT_TRUE(prompt.signal(SIGKILL));
        EXPECT_TRUE(prompt.wait(std::chrono::seconds(10)).has_value());
        EXPECT_TRUE(peer.seen().empty());
    }
}
