// What the prompt learns of its session's display: the user's service manager's display variables,
// read over the user's bus, and which of Qt's platforms reach a display with them.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "CookieXServer.h"
#include "DbusTestBus.h"
#include "TestPlatform.h"
#include "platform/session_display.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// A listening socket at a path (as a compositor's or an X server's), closed with the object.
struct Listener {
    int fd = -1;
    explicit Listener(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
            ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
        }
    }
    ~Listener() { ::close(fd); }
};

// A folder of Qt plug-ins holding the named platform plug-ins (empty files: only their presence counts).
fs::path pluginsWith(const fs::path& folder, std::initializer_list<const char*> names) {
    fs::create_directories(folder / "platforms");
    for (const char* name : names) std::ofstream(folder / "platforms" / name) << "";
    return folder;
}

}  // namespace

TEST(SessionDisplay, TheUserManagersDisplayVariablesOnlyAndOnlyValidOnes) {
    if (const std::string missing = platform::testing::DbusTestBus::missingTools(); !missing.empty()) GTEST_SKIP() << missing;
    platform::testing::DbusTestBus bus;
    bus.startMock("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager");
    const auto setEnvironment = [&](const std::vector<std::string>& env) {
        sdbus::createProxy(bus.client(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1")
            ->callMethod("AddProperty")
            .onInterface(platform::testing::DbusTestBus::kMockInterface)
            .withArguments(std::string("org.freedesktop.systemd1.Manager"), std::string("Environment"), sdbus::Variant(env));
    };
    setEnvironment({"HOME=/home/tova", "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1", "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.X1",
                    "PATH=/usr/bin", "LD_PRELOAD=/tmp/x.so", "SSH_AUTH_SOCK=/run/user/1000/keyring/ssh"});
    std::string why;
    EXPECT_EQ(userManagerDisplayEnvironment(bus.address(), std::chrono::seconds(5), why),
              (std::map<std::string, std::string>{{"WAYLAND_DISPLAY", "wayland-0"},
                                                  {"DISPLAY", ":1"},
                                                  {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.X1"}}))
        << why;

    // Values not of their form are left out: another machine's display, a relative cookie path,
    // a socket name climbing out of the runtime folder, a line break.
    sdbus::createProxy(bus.client(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1")
        ->callMethod("Set")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string("org.freedesktop.systemd1.Manager"), std::string("Environment"),
                       sdbus::Variant(std::vector<std::string>{"DISPLAY=far.example:0", "XAUTHORITY=.Xauthority",
                                                               "WAYLAND_DISPLAY=../wayland-0", "XAUTHORITY=/a\nb"}));
    why.clear();
    EXPECT_TRUE(userManagerDisplayEnvironment(bus.address(), std::chrono::seconds(5), why).empty()) << why;

    // No manager on the bus, or no bus: nothing, with why.
    bus.stopMock("org.freedesktop.systemd1");
    why.clear();
    EXPECT_TRUE(userManagerDisplayEnvironment(bus.address(), std::chrono::seconds(5), why).empty());
    EXPECT_NE(why, "");
    platform::testing::TempDir dir;
    why.clear();
    EXPECT_TRUE(userManagerDisplayEnvironment("unix:path=" + (dir.path() / "bus").string(), std::chrono::seconds(5), why).empty());
    EXPECT_NE(why, "");
}

TEST(SessionDisplay, QtsPlatformsThatReachTheDisplay) {
    platform::testing::TempDir dir;
    const fs::path runtime = dir.path() / "run";
    fs::create_directories(runtime);
    Listener compositor(runtime / "wayland-1");
    // An X server that takes only its cookie, as a display manager's.
    auto xServer = std::make_unique<platform::testing::CookieXServer>(dir.path() / "x");
    const std::string display = xServer->display();
    const std::string cookie = xServer->authority().string();
    const std::string wrongCookie = xServer->wrongAuthority().string();
    const fs::path homeWithCookie = dir.path() / "home";
    fs::create_directories(homeWithCookie);
    fs::copy_file(cookie, homeWithCookie / ".Xauthority");
    const fs::path both = pluginsWith(dir.path() / "both", {"libqwayland-generic.so", "libqxcb.so"});
    const fs::path xcbOnly = pluginsWith(dir.path() / "xcb", {"libqxcb.so"});

    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        fs::path plugins;
        std::optional<std::string> platforms;
        const char* why;  // a part of why none does
    } cases[] = {
        {"Wayland with Xwayland", {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", display}, {"XAUTHORITY", cookie}}, both,
         "wayland;xcb", ""},
        {"Wayland by its path", {{"WAYLAND_DISPLAY", (runtime / "wayland-1").string()}}, both, "wayland", ""},
        {"Wayland without Qt's plug-in falls back to Xwayland",
         {{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", display}, {"XAUTHORITY", cookie}}, xcbOnly, "xcb", ""},
        {"X11 with the cookie of XAUTHORITY", {{"DISPLAY", display + ".0"}, {"XAUTHORITY", cookie}}, both, "xcb", ""},
        {"X11 with the cookie in ~/.Xauthority", {{"DISPLAY", display}, {"HOME", homeWithCookie.string()}}, both, "xcb", ""},
        {"X11 without its cookie", {{"DISPLAY", display}, {"HOME", dir.path().string()}}, both, std::nullopt,
         "the X server refused the connection (no cookie"},
        {"X11 with a wrong cookie", {{"DISPLAY", display}, {"XAUTHORITY", wrongCookie}}, both, std::nullopt,
         "its cookie was not taken"},
        {"Wayland without its plug-in, no X", {{"WAYLAND_DISPLAY", "wayland-1"}}, xcbOnly, std::nullopt, "qtwayland5"},
        {"a Wayland socket nobody listens on", {{"WAYLAND_DISPLAY", "wayland-7"}}, both, std::nullopt, "wayland-7"},
        {"another machine's display", {{"DISPLAY", "far.example:0"}}, both, std::nullopt, "no local display"},
        {"nothing", {}, both, std::nullopt, "no WAYLAND_DISPLAY; X11: no DISPLAY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto env = c.env;
        env["XDG_RUNTIME_DIR"] = runtime.string();
        std::string why;
        const auto got = reachableQtPlatforms(
            [&](const char* name) { return env.count(name) ? env.at(name).c_str() : nullptr; }, c.plugins, why);
        EXPECT_EQ(got, c.platforms) << why;
        if (!c.platforms) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    // The X server gone: its display is not reached.
    xServer.reset();
    std::string why;
    std::map<std::string, std::string> env{{"DISPLAY", display}, {"XAUTHORITY", cookie}};
    EXPECT_EQ(reachableQtPlatforms([&](const char* name) { return env.count(name) ? env.at(name).c_str() : nullptr; }, both, why),
              std::nullopt);
    EXPECT_NE(why.find("/tmp/.X11-unix/X" + display.substr(1)), std::string::npos) << why;
}
