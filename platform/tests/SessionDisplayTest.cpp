// What the prompt learns of its session's display: the user's service manager's display variables,
// read over the user's bus, and which of Qt's platforms reach a display with them.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "CookieXServer.h"
#include "DbusTestBus.h"
#include "RequiredSkip.h"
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

// The abstract socket of an X display number (Xlib's first choice).
sockaddr_un abstractXSocket(int number, socklen_t& length) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return sa;
}

// A display of the test's on a free display number (its lock file taken, as an X server takes
// its own, so none starts there meanwhile) that closes the first `closes` connection set-ups
// unanswered, as an X server does to the connections that come while it resets, by turns after
// reading the request and with the request unread; every later one it hands to a real X server.
// One connection at a time, on a thread of its own, ended with the object.
class ResettingDisplay {
public:
    ResettingDisplay(const std::string& realDisplay, int closes) : real_(std::stoi(realDisplay.substr(1))), closes_(closes) {
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        for (int n = 60; n < 1000 && listen_ < 0; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (fd < 0) continue;
            char pid[16];
            std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
            const bool written = ::write(fd, pid, 11) == 11;
            ::close(fd);
            socklen_t length = 0;
            const sockaddr_un sa = abstractXSocket(n, length);
            const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (written && s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&sa), length) == 0 && ::listen(s, 8) == 0) {
                listen_ = s;
                number_ = n;
                lock_ = lock;
            } else {
                if (s >= 0) ::close(s);
                ::unlink(lock.c_str());
            }
        }
        if (listen_ < 0) {
            ::close(stop_[0]);
            ::close(stop_[1]);
            throw std::runtime_error("no free display number");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ResettingDisplay() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::unlink(lock_.c_str());
    }
    std::string display() const { return ":" + std::to_string(number_); }
    int setUps() const { return setUps_; }

private:
    // Waits until fd can be read; false when the display is ended first.
    bool readable(int fd) const {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        return p[1].revents == 0;
    }
    void serve() {
        while (readable(listen_)) {
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char peek[64];
            if (!readable(client) || ::recv(client, peek, sizeof peek, MSG_PEEK) <= 0) {
                // A look whether anything listens here, closed without a request.
                ::close(client);
                continue;
            }
            const int count = ++setUps_;
            if (count <= closes_) {
                if (count % 2 == 1) (void)!::recv(client, peek, sizeof peek, 0);
                ::close(client);
                continue;
            }
            relay(client);
            ::close(client);
        }
    }
    // Hands the connection to the real X server until either side closes.
    void relay(int client) {
        socklen_t length = 0;
        const sockaddr_un sa = abstractXSocket(real_, length);
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
            if (server >= 0) ::close(server);
            return;
        }
        for (;;) {
            pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[2].revents != 0) break;
            const int from = p[0].revents != 0 ? client : server;
            char buffer[4096];
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(from == client ? server : client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(server);
    }

    const int real_;
    const int closes_;
    int stop_[2] = {-1, -1};
    int listen_ = -1;
    int number_ = -1;
    std::string lock_;
    std::atomic<int> setUps_{0};
    std::thread thread_;
};

// A folder of Qt plug-ins holding the named platform plug-ins (empty files: only their presence counts).
fs::path pluginsWith(const fs::path& folder, std::initializer_list<const char*> names) {
    fs::create_directories(folder / "platforms");
    for (const char* name : names) std::ofstream(folder / "platforms" / name) << "";
    return folder;
}

}  // namespace

TEST(SessionDisplay, TheUserManagersDisplayVariablesOnlyAndOnlyValidOnes) {
    if (const std::string why = platform::testing::DbusTestBus::missingTools(); !why.empty()) {
        HARBO_SKIP_NEEDING("the D-Bus mocks", why);
    }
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
    if (!fs::exists("/usr/bin/Xvfb")) HARBO_SKIP_NEEDING("an X server", "/usr/bin/Xvfb is not installed");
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

TEST(SessionDisplay, AnXServerThatClosesTheConnectionUnansweredIsTriedAgainWithinABound) {
    if (!fs::exists("/usr/bin/Xvfb")) HARBO_SKIP_NEEDING("an X server", "/usr/bin/Xvfb is not installed");
    platform::testing::TempDir dir;
    platform::testing::CookieXServer xServer(dir.path() / "x");
    const fs::path plugins = pluginsWith(dir.path() / "plugins", {"libqxcb.so"});
    const struct {
        const char* what;
        int closes;
        std::optional<std::string> platforms;
    } cases[] = {
        // A reset while the probe comes: the next tries meet the server back.
        {"closes two set-ups, then answers", 2, "xcb"},
        // A server that never takes anyone is given up within the bound.
        {"closes every set-up", 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResettingDisplay display(xServer.display(), c.closes);
        const std::map<std::string, std::string> env{{"DISPLAY", display.display()},
                                                     {"XAUTHORITY", xServer.authority().string()}};
        std::string why;
        EXPECT_EQ(reachableQtPlatforms([&](const char* name) { return env.count(name) ? env.at(name).c_str() : nullptr; },
                                       plugins, why),
                  c.platforms)
            << why;
        if (!c.platforms) {
            EXPECT_NE(why.find("closed the connection unanswered"), std::string::npos) << why;
            EXPECT_GT(display.setUps(), 1);
        }
    }
}
