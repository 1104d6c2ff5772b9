// The user sessions over logind, against python3-dbusmock's logind template on a private bus: who
// sits at the console, the changes the service hears, programs started as the session's user with
// the session's environment, the user's folders in a home of the test's own, logind coming and going.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <algorithm>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "DbusTestBus.h"
#include "LinuxProcesses.h"
#include "BluezMock.h"
#include "LogindMock.h"
#include "RequiredSkip.h"
#include "bluez/BluezBackend.h"
#include "TestPlatform.h"
#include "platform/PlatformHost.h"
#include "dbus/SystemBus.h"
#include "logind/HomeFolders.h"
#include "logind/LogindSessions.h"

using platform::SessionChange;
using platform::SessionChangeKind;
using platform::SessionState;
using platform::dbus::SystemBus;
using platform::logind::LogindSessions;
using platform::testing::DbusTestBus;
using platform::testing::LogindMock;
using platform::testing::MockSession;
using platform::testing::TempDir;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
namespace folderid = platform::folderid;
namespace winerr = platform::winerr;
using namespace std::chrono_literals;

namespace {

// The account programs for the session's user run under: "nobody" when the test may change ids
// (root), else the test's own (an unprivileged service starts programs only for its own user).
platform::logind::Account testUser(const fs::path& home) {
    const bool root = ::geteuid() == 0;
    auto a = platform::logind::systemAccount(root ? 65534u : static_cast<std::uint32_t>(::geteuid()));
    EXPECT_TRUE(a.has_value());
    platform::logind::Account account = a.value_or(platform::logind::Account{});
    account.home = home;
    return account;
}

// Records what the listeners hear, in order.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<SessionChangeKind, std::uint32_t>> changes;

    std::function<void(const SessionChange&)> listener() {
        return [this](const SessionChange& c) {
            std::lock_guard lock(mutex);
            changes.emplace_back(c.kind, c.sessionId);
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return changes.size() >= count; });
    }
    std::vector<std::pair<SessionChangeKind, std::uint32_t>> all() {
        std::lock_guard lock(mutex);
        return changes;
    }
};

// An adapter list without adapters of this machine.
struct NoAdapters final : platform::IAdapters {
    std::uint32_t listAdapters(std::vector<platform::AdapterInfo>& out) override {
        out.clear();
        return 0;
    }
};

struct Logind : ::testing::Test {
    NoAdapters noAdapters;
    DbusTestBus testBus;
    LogindMock mock{testBus};
    TempDir dir;
    fs::path home = dir.path() / "home";
    platform::logind::Account user;
    std::unique_ptr<SystemBus> bus;
    std::vector<std::string> debugLines;
    std::mutex debugMutex;
    std::unique_ptr<LogindSessions> sessions;

    void SetUp() override {
        // A home of the user's own that every account may reach, as a real one is.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(home);
        user = testUser(home);
        ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
        std::string error;
        bus = SystemBus::open(testBus.address(), error);
        ASSERT_NE(bus, nullptr) << error;
    }
    void TearDown() override {
        if (bus) bus->stopEventLoop();
        sessions.reset();
    }

    // Whether start() waits for logind's sessions to be known: the construction waits for them only
    // within the service's start bound, which a mock on a busy machine can exceed.
    enum class Await { Sessions, Nothing };

    void start(const std::function<void(LogindSessions::Options&)>& tune = {}, Await await = Await::Sessions) {
        LogindSessions::Options options;
        options.stateDir = dir.path() / "state";
        fs::create_directories(options.stateDir);
        options.account = [this](std::uint32_t uid) -> std::optional<platform::logind::Account> {
            if (uid == user.uid) return user;
            return platform::logind::systemAccount(uid);
        };
        options.debug = [this](const std::string& line) {
            std::lock_guard lock(debugMutex);
            debugLines.push_back(line);
        };
        if (tune) tune(options);
        sessions = std::make_unique<LogindSessions>(bus.get(), options);
        if (await == Await::Sessions) {
            ASSERT_TRUE(waitUntil([&] { return sessions->sessionsKnown(0ms); }, 30s));
        }
    }
    bool logged(const std::string& part) {
        return waitUntil([&] {
            std::lock_guard lock(debugMutex);
            return std::any_of(debugLines.begin(), debugLines.end(),
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
        }, 20s);
    }

    MockSession desktop(const std::string& id) {
        MockSession s;
        s.id = id;
        s.uid = user.uid;
        s.user = user.name;
        s.display = ":1";
        s.desktop = "gnome";
        return s;
    }

    platform::UserToken consoleToken() {
        platform::UserToken token;
        std::uint32_t error = 0;
        EXPECT_TRUE(sessions->queryUserToken(sessions->activeConsoleSessionId(), token, error)) << error;
        return token;
    }

    std::map<std::string, std::string> environmentOf(const platform::UserToken& token) {
        std::vector<std::string> block;
        std::uint32_t error = 0;
        EXPECT_TRUE(sessions->createEnvironmentBlock(token, block, error)) << error;
        std::map<std::string, std::string> env;
        for (const auto& e : block) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        return env;
    }
};

}  // namespace

TEST_F(Logind, TheActiveGraphicalSessionOfSeat0IsTheConsoleUser) {
    MockSession ssh = desktop("c3");
    ssh.seat.clear();
    ssh.type = "tty";
    mock.addSession(ssh, false);
    // The user is the session's uid: logind's name for the session is not the account's name.
    MockSession console = desktop("2");
    console.user = "name-logind-gives";
    mock.addSession(console, false);
    start();
    ASSERT_TRUE(sessions->reachable());

    EXPECT_EQ(sessions->activeConsoleSessionId(), 2u);
    std::vector<platform::SessionInfo> list;
    std::uint32_t error = 0;
    ASSERT_TRUE(sessions->enumerateSessions(list, error));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 2u);
    EXPECT_EQ(list[0].name, "Console");
    EXPECT_EQ(list[0].state, SessionState::Active);
    // An ssh session gets a number of its own and never counts as active: no prompt goes there.
    EXPECT_GE(list[1].id, 0x80000000u);
    EXPECT_EQ(list[1].state, SessionState::Disconnected);

    platform::UserToken token = consoleToken();
    std::string name;
    EXPECT_TRUE(sessions->tokenUserName(token, name, error));
    EXPECT_EQ(name, user.name);
    EXPECT_TRUE(sessions->tokenAccountName(token, name, error));
    EXPECT_EQ(name, user.name);
    platform::UserToken duplicate;
    ASSERT_TRUE(sessions->duplicateToken(token, platform::TokenKind::Primary, duplicate, error));
    EXPECT_TRUE(sessions->checkProcessStart(duplicate, error));
    EXPECT_EQ(sessions->openTokenCount(), 2u);

    platform::UserToken none;
    EXPECT_FALSE(sessions->queryUserToken(list[1].id, none, error));
    EXPECT_EQ(error, winerr::kNoToken);
    EXPECT_FALSE(sessions->queryUserToken(77, none, error));
    EXPECT_EQ(error, winerr::kInvalidParameter);
    token.close();
    duplicate.close();
    EXPECT_EQ(sessions->openTokenCount(), 0u);
}

// What the console holds decides whether a user is there: only a user's graphical session is.
TEST_F(Logind, NobodyIsAtTheConsoleWithoutAnActiveGraphicalUserSession) {
    struct Case {
        const char* what;
        std::string type, cls;
        bool active;
        std::string state;
        SessionState listed;
        bool root = false;
    };
    const std::vector<Case> cases{
        {"a text console", "tty", "user", true, "", SessionState::Disconnected},
        {"the logon screen", "x11", "greeter", true, "", SessionState::Connected},
        {"a desktop switched away from", "wayland", "user", false, "", SessionState::Disconnected},
        {"a desktop closing", "x11", "user", true, "closing", SessionState::Disconnected},
        // Programs for the user never run with root's rights: root's desktop gets none.
        {"root's desktop", "x11", "user", true, "", SessionState::Active, true},
    };
    std::uint32_t id = 10;
    for (const auto& c : cases) {
        MockSession s = desktop(std::to_string(id));
        s.seat = "seat" + std::to_string(id);  // a seat of its own, so each case is alone there
        s.type = c.type;
        s.cls = c.cls;
        s.active = c.active;
        s.state = c.state;
        if (c.root) {
            s.uid = 0;
            s.user = "root";
        }
        mock.addSession(s, false);
        ++id;
    }
    start();
    std::vector<platform::SessionInfo> list;
    std::uint32_t error = 0;
    ASSERT_TRUE(sessions->enumerateSessions(list, error));
    ASSERT_EQ(list.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(list[i].state, cases[i].listed) << cases[i].what;
        platform::UserToken token;
        EXPECT_FALSE(sessions->queryUserToken(list[i].id, token, error)) << cases[i].what;
        EXPECT_EQ(error, winerr::kNoToken) << cases[i].what;
    }
    // None of them is on seat0: nobody at the console at all.
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
}

TEST_F(Logind, LogonLockUnlockAndLogoffReachTheListenersOnceEach) {
    start();
    Heard heard;
    const int listener = sessions->addChangeListener(heard.listener());

    MockSession greeter = desktop("1");
    greeter.cls = "greeter";
    greeter.active = false;
    mock.addSession(greeter);  // no user: not told
    mock.addSession(desktop("5"));
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(sessions->activeConsoleSessionId(), 5u);

    // The screen locker reports the lock, and logind's own lock request says it again: one Lock.
    mock.setSessionProperty("5", "LockedHint", true);
    mock.requestLock("5", true);
    mock.requestLock("5", false);
    mock.setSessionProperty("5", "LockedHint", false);
    // Another user's session takes the seat, then the first user logs off.
    mock.setSessionProperty("5", "Active", false);
    mock.logOff("5");
    ASSERT_TRUE(heard.waitFor(5));
    std::this_thread::sleep_for(200ms);  // anything told twice would be here by now
    const std::vector<std::pair<SessionChangeKind, std::uint32_t>> expected{
        {SessionChangeKind::Logon, 5},   {SessionChangeKind::Lock, 5},   {SessionChangeKind::Unlock, 5},
        {SessionChangeKind::ConsoleDisconnect, 5}, {SessionChangeKind::Logoff, 5}};
    EXPECT_EQ(heard.all(), expected);
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
    sessions->removeChangeListener(listener);
}

// Any local process may send this connection a signal that claims to be logind's: it is believed
// only from logind. A forged "this session is active" makes nobody the console user.
TEST_F(Logind, ASignalForgedByAnotherProcessChangesNothing) {
    if (const std::string why = DbusTestBus::cannotForge(); !why.empty()) HARBO_SKIP_NEEDING("root", why);
    MockSession away = desktop("6");
    away.active = false;
    mock.addSession(away, false);
    start();
    Heard heard;
    const int listener = sessions->addChangeListener(heard.listener());
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);

    testBus.forgeSignal(bus->uniqueName(), LogindMock::sessionPath("6"), "org.freedesktop.DBus.Properties",
                        "PropertiesChanged", "sa{sv}as",
                        "['org.freedesktop.login1.Session', dbus.Dictionary({'Active': dbus.Boolean(True, "
                        "variant_level=1)}, signature='sv'), dbus.Array([], signature='s')]");
    testBus.forgeSignal(bus->uniqueName(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "SessionRemoved", "so", "['6', dbus.ObjectPath('" + LogindMock::sessionPath("6") + "')]");
    // logind says something after them (the bus keeps the order): once it is heard, so were they.
    mock.setSessionProperty("6", "LockedHint", true);
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.all().front(), (std::pair<SessionChangeKind, std::uint32_t>{SessionChangeKind::Lock, 6}));
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
    EXPECT_EQ(sessions->sessionFacts().size(), 1u);
    EXPECT_EQ(bus->forgedDropped(), 2u);

    // logind's own word is heard.
    mock.setSessionProperty("6", "Active", true);
    ASSERT_TRUE(heard.waitFor(2));
    EXPECT_EQ(heard.all().back(), (std::pair<SessionChangeKind, std::uint32_t>{SessionChangeKind::ConsoleConnect, 6}));
    EXPECT_EQ(sessions->activeConsoleSessionId(), 6u);
    sessions->removeChangeListener(listener);
}

// logind's new sessions are read on the backend's own thread: a logind that does not answer holds
// up none of the other backends on the shared bus.
TEST_F(Logind, ALogindThatDoesNotAnswerHoldsUpNoOtherBackend) {
    platform::testing::BluezMock bluez(testBus);
    const std::string adapter = bluez.addAdapter("hci0", "02:48:42:00:00:01");
    start();
    platform::bluez::BluezBackend bluetooth(bus.get(), noAdapters, {});
    ASSERT_TRUE(waitUntil([&] { return bluetooth.core().adapter().powered; }, 20s));
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<platform::RadioState> heard;
    bluetooth.bluetooth().registerRadioStateChanged([&](platform::RadioState s) {
        std::lock_guard lock(mutex);
        heard = s;
        changed.notify_all();
    });

    // Users log on, and logind stops answering while the service reads their sessions.
    for (const char* id : {"21", "22", "23"}) mock.addSession(desktop(id));
    testBus.pauseMock("org.freedesktop.login1");
    const auto switched = std::chrono::steady_clock::now();
    bluez.setPowered(adapter, false);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return heard.has_value(); }));
        EXPECT_EQ(*heard, platform::RadioState::Off);
    }
    // Well before one read of logind's gives up (each waits up to the call time-out).
    EXPECT_LT(std::chrono::steady_clock::now() - switched, SystemBus::kDefaultCallTimeout);
    testBus.resumeMock("org.freedesktop.login1");
    ASSERT_TRUE(waitUntil([&] { return sessions->sessionFacts().size() == 3; }, 30s));
    bus->stopEventLoop();
}

// logind holds every call at the service's start (it owns its name): the start does not wait it
// out, and it is asked again until it answers; from then on its sessions count.
TEST_F(Logind, ALogindThatDoesNotAnswerAtTheStartIsAskedAgainUntilItDoes) {
    mock.addSession(desktop("31"));
    testBus.pauseMock("org.freedesktop.login1");
    start([](LogindSessions::Options& o) {
        o.firstRead = 200ms;
        o.firstRetry = 50ms;
        o.longestRetry = 200ms;
        o.read = 200ms;
    }, Await::Nothing);
    EXPECT_TRUE(sessions->reachable());
    EXPECT_FALSE(sessions->sessionsRead());
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
    EXPECT_TRUE(logged("no answer in time"));
    EXPECT_TRUE(logged("asked again in"));

    testBus.resumeMock("org.freedesktop.login1");
    ASSERT_TRUE(waitUntil([&] { return sessions->sessionsRead(); }, 20s));
    EXPECT_NE(sessions->activeConsoleSessionId(), platform::kNoSession);
    EXPECT_TRUE(logged("logind answered"));
}

// The start looked at the sessions before logind's first answer came (the command API opens
// without waiting for it): the sessions that answer finds are told as logons, since whoever looked
// saw nobody. Without the look, the first answer is the baseline and tells nothing.
TEST_F(Logind, SessionsAFirstAnswerFindsAfterTheStartLookedAreToldAsLogons) {
    mock.addSession(desktop("41"), false);
    testBus.pauseMock("org.freedesktop.login1");
    start([](LogindSessions::Options& o) {
        o.firstRead = 200ms;
        o.read = 20s;  // the first call still waits when logind comes back
        o.settleNow = false;
    }, Await::Nothing);
    Heard heard;
    const int listener = sessions->addChangeListener(heard.listener());
    sessions->settle();
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
    EXPECT_TRUE(heard.all().empty());

    testBus.resumeMock("org.freedesktop.login1");
    ASSERT_TRUE(heard.waitFor(1));
    const auto told = heard.all();
    EXPECT_EQ(told.front(), std::make_pair(SessionChangeKind::Logon, 41u));
    EXPECT_EQ(sessions->activeConsoleSessionId(), 41u);
    sessions->removeChangeListener(listener);
}

// Who is logged on is known once logind's sessions were read, or once the bus said logind is not
// there; before that, a caller may wait for it (bounded).
TEST_F(Logind, WhoIsLoggedOnIsKnownOnceLogindAnswersAndACallerMayWaitForIt) {
    mock.addSession(desktop("41"), false);
    testBus.pauseMock("org.freedesktop.login1");
    start([](LogindSessions::Options& o) {
        o.firstRead = 20s;
        o.read = 20s;
        o.settleNow = false;
    }, Await::Nothing);
    EXPECT_FALSE(sessions->sessionsKnown(0ms));
    EXPECT_FALSE(sessions->sessionsKnown(50ms));
    std::thread answer([&] {
        std::this_thread::sleep_for(100ms);
        testBus.resumeMock("org.freedesktop.login1");
    });
    EXPECT_TRUE(sessions->sessionsKnown(20s));
    answer.join();
    EXPECT_EQ(sessions->activeConsoleSessionId(), 41u);

    // Without logind on the bus nobody is logged on, and that is known.
    sessions.reset();
    testBus.stopMock("org.freedesktop.login1");
    start([](LogindSessions::Options& o) { o.settleNow = false; }, Await::Nothing);
    EXPECT_TRUE(sessions->sessionsKnown(20s));
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
}

TEST_F(Logind, ATokenOfASessionThatEndedStartsNothing) {
    mock.addSession(desktop("7"), false);
    start();
    platform::UserToken token = consoleToken();
    std::uint32_t error = 0;
    platform::UserToken impersonation;
    ASSERT_TRUE(sessions->duplicateToken(token, platform::TokenKind::Impersonation, impersonation, error));
    EXPECT_FALSE(sessions->checkProcessStart(impersonation, error));
    EXPECT_EQ(error, 1349u);

    Heard heard;
    const int listener = sessions->addChangeListener(heard.listener());
    // Logged off while processes linger: the session stays "closing" but its user is gone.
    mock.logOff("7", true);
    ASSERT_TRUE(heard.waitFor(2));
    EXPECT_FALSE(sessions->checkProcessStart(token, error));
    EXPECT_EQ(error, winerr::kNoSuchLogonSession);
    platform::LinuxProcesses processes;
    platform::ProcessStart start{"/bin/true", {"/bin/true"}, std::vector<std::string>{}, {}, {}};
    EXPECT_EQ(platform::createProcessAsUser(*sessions, processes, token, start, error), nullptr);
    EXPECT_EQ(error, winerr::kNoSuchLogonSession);
    sessions->removeChangeListener(listener);
}

namespace {

// systemd on the test bus, naming the control group of one scope unit. Its GetUnit answers after
// answerDelay: what the start does before or after those answers shows.
void systemdNamingGroup(DbusTestBus& testBus, const std::string& unit, const std::string& group,
                        std::chrono::milliseconds answerDelay = 0ms) {
    testBus.startMock("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager");
    auto systemd = sdbus::createProxy(testBus.client(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1");
    systemd->callMethod("AddMethod")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string("org.freedesktop.systemd1.Manager"), std::string("GetUnit"), std::string("s"),
                       std::string("o"),
                       "import time\ntime.sleep(" + std::to_string(answerDelay.count() / 1000.0) +
                           ")\nret = dbus.ObjectPath('" + unit + "')");
    systemd->callMethod("AddObject")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(unit, std::string("org.freedesktop.systemd1.Scope"),
                       std::map<std::string, sdbus::Variant>{{"ControlGroup", sdbus::Variant(group)}},
                       std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>{});
}

// A control group of the test's own below its process's group in the kernel's unified (v2)
// hierarchy; whatever runs in it is ended and the group removed at the end. Empty reason: made.
struct OwnControlGroup {
    fs::path mount;     // where the unified hierarchy is mounted
    std::string group;  // the group's path in it ("/.../harbo-test-<pid>-<n>")
    std::string reason;

    OwnControlGroup() {
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> ..."
            std::istringstream fields(line);
            std::string id, parent, dev, root, point;
            fields >> id >> parent >> dev >> root >> point;
            const auto dash = line.find(" - ");
            if (dash != std::string::npos && line.compare(dash + 3, 8, "cgroup2 ") == 0) {
                mount = point;
                break;
            }
        }
        std::string own;
        std::ifstream cgroups("/proc/self/cgroup");
        for (std::string line; std::getline(cgroups, line);) {
            if (line.rfind("0::", 0) == 0) own = line.substr(3);
        }
        if (mount.empty() || own.empty()) {
            reason = "no unified control-group hierarchy (cgroup2) is mounted";
            return;
        }
        static std::atomic<int> made{0};
        group = (own == "/" ? std::string() : own) + "/harbo-test-" + std::to_string(::getpid()) + "-" +
                std::to_string(made.fetch_add(1));
        if (::mkdir(path().c_str(), 0755) != 0) {
            reason = path().string() + ": " + std::strerror(errno);
            group.clear();
        }
    }
    ~OwnControlGroup() {
        if (group.empty()) return;
        std::ofstream(path() / "cgroup.kill") << "1";
        waitUntil([&] { return platform::testing::readFile(path() / "cgroup.procs").empty(); }, 10s);
        ::rmdir(path().c_str());
    }
    fs::path path() const { return mount / group.substr(1); }
};

// The group a process is in, in the unified hierarchy ("0::<group>" of /proc/<pid>/cgroup).
std::string unifiedGroupIn(const std::string& cgroupText) {
    std::istringstream lines(cgroupText);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return {};
}

}  // namespace

// A program started for the user joins the user's session: it enters the control group of the
// session's scope (systemd names the group, logind the scope) itself, before its program runs;
// without a scope nothing is written. Here the group is a plain file: what the start writes shows.
TEST_F(Logind, AProgramForTheUserIsMovedIntoItsSessionsScope) {
    const std::string unit = "/org/freedesktop/systemd1/unit/session_2d8_2escope";
    const std::string group = "/user.slice/user-1500.slice/session-8.scope";
    systemdNamingGroup(testBus, unit, group);
    const fs::path cgroups = dir.path() / "cgroup";
    fs::create_directories(cgroups / group.substr(1));
    const fs::path procs = cgroups / group.substr(1) / "cgroup.procs";
    std::ofstream(procs).close();

    const std::string withScope = mock.addSession(desktop("8"), false);
    sdbus::createProxy(testBus.client(), "org.freedesktop.login1", withScope)
        ->callMethod("AddProperty")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string("org.freedesktop.login1.Session"), std::string("Scope"),
                       sdbus::Variant(std::string("session-8.scope")));
    start([&](LogindSessions::Options& o) { o.cgroupRoot = cgroups; });

    platform::LinuxProcesses processes;
    std::uint32_t error = 0;
    platform::UserToken token = consoleToken();
    platform::ProcessStart sleeper{"/bin/sleep", {"/bin/sleep", "30"}, std::vector<std::string>{}, {}, {}};
    const auto child = platform::createProcessAsUser(*sessions, processes, token, sleeper, error);
    ASSERT_NE(child, nullptr) << error;
    // The program wrote itself in ("0": the writer), never an id that could be another's by then.
    EXPECT_EQ(platform::testing::readFile(procs), "0");
    EXPECT_TRUE(processes.terminateTree(child->pid(), error));
    child->wait(std::chrono::seconds(10));

    // A session logind names no scope for: the program is left where it is.
    std::ofstream(procs, std::ios::trunc).close();
    mock.logOff("8", false);
    mock.addSession(desktop("9"), true);
    ASSERT_TRUE(waitUntil([&] { return sessions->activeConsoleSessionId() == 9u; }, 20s));
    platform::UserToken other = consoleToken();
    const auto second = platform::createProcessAsUser(*sessions, processes, other, sleeper, error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_EQ(platform::testing::readFile(procs), "");
    EXPECT_TRUE(processes.terminateTree(second->pid(), error));
    second->wait(std::chrono::seconds(10));
    testBus.stopMock("org.freedesktop.systemd1");
}

// In the kernel's own control groups: the program is in the session's group from its first
// instruction, and so is what it starts at once, though it ends before the start returns (a
// prompt with no display does). systemd answers slowly here, so a program moved after its start
// would have run, forked and ended outside the group by then.
TEST_F(Logind, AProgramForTheUserIsInItsSessionsGroupFromItsFirstInstruction) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "writing a program into a control group of the test's own");
    OwnControlGroup cgroup;
    if (!cgroup.reason.empty()) HARBO_SKIP_NEEDING("a writable cgroup2 hierarchy", cgroup.reason);
    systemdNamingGroup(testBus, "/org/freedesktop/systemd1/unit/session_2d8_2escope", cgroup.group, 500ms);
    const std::string withScope = mock.addSession(desktop("8"), false);
    sdbus::createProxy(testBus.client(), "org.freedesktop.login1", withScope)
        ->callMethod("AddProperty")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string("org.freedesktop.login1.Session"), std::string("Scope"),
                       sdbus::Variant(std::string("session-8.scope")));
    start([&](LogindSessions::Options& o) { o.cgroupRoot = cgroup.mount; });

    // The shell reads its own group first of all (a builtin: no process of its own), starts a
    // grandchild and ends.
    platform::LinuxProcesses processes;
    std::uint32_t error = 0;
    platform::UserToken token = consoleToken();
    platform::ProcessStart forker{"/bin/sh",
                                  {"/bin/sh", "-c",
                                   "while read -r l; do echo \"$l\"; done < /proc/self/cgroup > first.txt; "
                                   "/bin/sleep 30 & echo $! > grandchild.txt; exit 0"},
                                  std::vector<std::string>{},
                                  home,
                                  {}};
    const auto child = platform::createProcessAsUser(*sessions, processes, token, forker, error);
    ASSERT_NE(child, nullptr) << error;
    EXPECT_EQ(child->wait(20s), std::optional<std::uint32_t>(0u));
    EXPECT_EQ(unifiedGroupIn(platform::testing::readFile(home / "first.txt")), cgroup.group);
    const std::string grandchild = platform::testing::readFile(home / "grandchild.txt");
    ASSERT_FALSE(grandchild.empty());
    EXPECT_EQ(unifiedGroupIn(platform::testing::readFile("/proc/" + grandchild.substr(0, grandchild.find('\n')) + "/cgroup")),
              cgroup.group);
    testBus.stopMock("org.freedesktop.systemd1");
}

// logind says nothing when a session starts closing (it never signals State): a user who logged
// off while still shown, or whose session lingers, gets no token and no program, and the logoff is
// told once it is seen.
TEST_F(Logind, ASessionThatStartedClosingWithoutAWordGivesNoTokenAndStartsNothing) {
    mock.addSession(desktop("8"), false);
    start();
    platform::UserToken token = consoleToken();
    std::uint32_t error = 0;
    ASSERT_TRUE(sessions->checkProcessStart(token, error)) << error;
    Heard heard;
    const int listener = sessions->addChangeListener(heard.listener());

    mock.setStateQuietly("8", "closing");
    EXPECT_FALSE(sessions->checkProcessStart(token, error));
    EXPECT_EQ(error, winerr::kNoSuchLogonSession);
    platform::UserToken again;
    EXPECT_FALSE(sessions->queryUserToken(8, again, error));
    EXPECT_EQ(error, winerr::kNoToken);
    ASSERT_TRUE(heard.waitFor(1));
    std::this_thread::sleep_for(200ms);  // a second Logoff would be here by now
    EXPECT_EQ(heard.all(), (std::vector<std::pair<SessionChangeKind, std::uint32_t>>{{SessionChangeKind::Logoff, 8}}));
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
    sessions->removeChangeListener(listener);
}

TEST_F(Logind, AProgramForTheUserRunsAsThatUserWithTheSessionsEnvironment) {
    // A Wayland session whose compositor listens in the user's runtime folder.
    const fs::path runtime = dir.path() / "run-user";
    fs::create_directories(runtime);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string socketPath = (runtime / "wayland-1").string();
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    MockSession s = desktop("4");
    s.type = "wayland";
    s.display = ":0";  // Xwayland's, which logind reports for some Wayland sessions
    mock.addSession(s, false);
    mock.setRuntimePath(user.uid, runtime.string());
    // The service's own environment: its settings pass on, its secret and the rest do not.
    struct Variables {
        Variables() {
            ::setenv("LOGIND_TEST_SERVICE_ONLY", "the service's own", 1);
            ::setenv("HARBO_PORT_COMMAND", "9311", 1);
            ::setenv("HARBO_HOTSPOT_PASSPHRASE", "not-for-users", 1);
        }
        ~Variables() {
            for (const char* name : {"LOGIND_TEST_SERVICE_ONLY", "HARBO_PORT_COMMAND", "HARBO_HOTSPOT_PASSPHRASE"}) ::unsetenv(name);
        }
    } variables;
    start();

    platform::UserToken token = consoleToken();
    const auto env = environmentOf(token);
    // The user's bus, once it listens in the runtime folder.
    const int busSock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un busAddress{};
    busAddress.sun_family = AF_UNIX;
    std::snprintf(busAddress.sun_path, sizeof busAddress.sun_path, "%s", (runtime / "bus").c_str());
    ASSERT_EQ(::bind(busSock, reinterpret_cast<sockaddr*>(&busAddress), sizeof busAddress), 0);
    EXPECT_EQ(environmentOf(token).at("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + runtime.string() + "/bus");
    ::close(busSock);
    EXPECT_EQ(env.at("HOME"), home.string());
    EXPECT_EQ(env.at("USER"), user.name);
    EXPECT_EQ(env.at("HARBO_USER"), user.name);
    EXPECT_EQ(env.at("HARBO_STATE_DIR"), (dir.path() / "state").string());
    EXPECT_EQ(env.at("XDG_RUNTIME_DIR"), runtime.string());
    // No bus of the user's yet: none is named.
    EXPECT_EQ(env.count("DBUS_SESSION_BUS_ADDRESS"), 0u);
    EXPECT_EQ(env.at("WAYLAND_DISPLAY"), "wayland-1");
    EXPECT_EQ(env.at("DISPLAY"), ":0");
    EXPECT_EQ(env.at("XDG_SESSION_TYPE"), "wayland");
    EXPECT_EQ(env.at("XDG_SESSION_ID"), "4");
    EXPECT_EQ(env.at("XDG_SESSION_DESKTOP"), "gnome");
    EXPECT_EQ(env.at("APPDATA"), (home / ".config").string());
    EXPECT_EQ(env.at("LOCALAPPDATA"), (home / ".local" / "share").string());
    EXPECT_EQ(env.count("LOGIND_TEST_SERVICE_ONLY"), 0u);
    EXPECT_EQ(env.at("HARBO_PORT_COMMAND"), "9311");
    EXPECT_EQ(env.count("HARBO_HOTSPOT_PASSPHRASE"), 0u);

    // The program runs under the user's ids and groups, never the service's. It lies in a folder
    // of root's (one every account may write would let any account choose what runs) and writes
    // its record where the user may write.
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    const fs::path install = dir.path() / "install";
    fs::create_directories(install);
    fs::permissions(install, platform::testing::kOpen);
    const fs::path exe = install / "kapo.exe";
    fs::copy_file(ARGV_RECORDER_PATH, exe);
    std::vector<std::string> block;
    std::uint32_t error = 0;
    ASSERT_TRUE(sessions->createEnvironmentBlock(token, block, error));
    block.push_back("ARGV_RECORDER_OUT=" + (shared / "record.json").string());
    platform::LinuxProcesses processes;
    const auto child = platform::createProcessAsUser(*sessions, processes, token, {exe, {exe.string()}, block, shared, {}},
                                                     error);
    ASSERT_NE(child, nullptr) << error;
    ASSERT_EQ(child->wait(30s), 0u);
    const auto rec = nlohmann::json::parse(platform::testing::readFile(shared / "record.json"));
    platform::RunAs account;
    ASSERT_TRUE(platform::lookupAccount(user.name, account));
    EXPECT_EQ(rec["uid"], user.uid);
    EXPECT_EQ(rec["gid"], account.gid);
    // The kernel keeps the supplementary groups in an order of its own: the same groups are the point.
    const auto groups = rec["groups"].get<std::set<std::uint32_t>>();
    EXPECT_EQ(groups, std::set<std::uint32_t>(account.groups.begin(), account.groups.end()));
    EXPECT_EQ(rec["env"]["WAYLAND_DISPLAY"], "wayland-1");
    ::close(sock);
}

TEST_F(Logind, TheUsersFoldersAreTheirHomesXdgFoldersAndNeverALinkOutOfIt) {
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "# written by the desktop\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/etc\"\n";
    for (const auto& p : {home / ".config", home / ".config" / "user-dirs.dirs"}) {
        ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0);
    }
    mock.addSession(desktop("3"), false);
    start();
    platform::UserToken token = consoleToken();
    struct Case {
        int folder;
        fs::path expected;
    };
    const std::vector<Case> cases{
        {folderid::kProfile, home},
        {folderid::kAppData, home / ".config"},
        {folderid::kLocalAppData | folderid::kFlagCreate, home / ".local" / "share"},
        {folderid::kDesktopDirectory, home / "Schreibtisch"},
        // A folder outside the home is not the user's to name.
        {folderid::kPersonal, home / "Documents"},
    };
    for (const auto& c : cases) {
        fs::path out;
        std::uint32_t error = 0;
        ASSERT_TRUE(sessions->userFolder(token, c.folder, true, out, error)) << c.folder << " " << error;
        EXPECT_EQ(out, c.expected);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid) << out;  // made folders are the user's
    }
    fs::path out;
    std::uint32_t error = 0;
    EXPECT_FALSE(sessions->userFolder(token, 0x99, true, out, error));
    EXPECT_EQ(error, winerr::kInvalidParameter);

    // A link the user planted: neither followed to make folders nor given back as the user's.
    fs::remove_all(home / ".local");
    fs::create_directory_symlink("/", home / ".local");
    fs::remove_all(home / ".config");
    fs::create_directory_symlink("/", home / ".config");
    for (int folder : {folderid::kAppData, folderid::kLocalAppData}) {
        EXPECT_FALSE(sessions->userFolder(token, folder, true, out, error)) << folder;
        EXPECT_EQ(error, winerr::kAccessDenied);
    }
    EXPECT_FALSE(fs::exists("/share"));
}

TEST_F(Logind, TheServicesOwnFoldersAreTheSystemProfileUnderRoot) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "the system profile is a root service's");
    start();
    fs::path out;
    std::uint32_t error = 0;
    ASSERT_TRUE(sessions->ownFolder(folderid::kAppData, true, out, error)) << error;
    EXPECT_EQ(out, dir.path() / "state" / "Windows" / "System32" / "config" / "systemprofile" / "AppData" / "Roaming");
    EXPECT_TRUE(fs::is_directory(out));
}

TEST_F(Logind, LogindComingLaterIsFollowedAndItsRestartKeepsTheSessions) {
    testBus.stopMock("org.freedesktop.login1");
    start();
    EXPECT_FALSE(sessions->reachable());
    EXPECT_EQ(sessions->activeConsoleSessionId(), platform::kNoSession);
    platform::UserToken token;
    std::uint32_t error = 0;
    EXPECT_FALSE(sessions->queryUserToken(sessions->activeConsoleSessionId(), token, error));

    Heard heard;
    const int listener = sessions->addChangeListener(heard.listener());
    LogindMock later(testBus);
    ASSERT_TRUE(waitUntil([&] { return sessions->reachable(); }, 20s));
    later.addSession(desktop("8"));
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(sessions->activeConsoleSessionId(), 8u);

    testBus.stopMock("org.freedesktop.login1");
    ASSERT_TRUE(waitUntil([&] { return !sessions->reachable(); }, 20s));
    EXPECT_EQ(sessions->activeConsoleSessionId(), 8u);
    sessions->removeChangeListener(listener);
    EXPECT_EQ(heard.all().size(), 1u);
}

TEST_F(Logind, ARemovedListenerIsNotRunningWhenRemoveReturnsAndIsNotCalledAgain) {
    start();
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool finished = false;
    int calls = 0;
    const int id = sessions->addChangeListener([&](const SessionChange&) {
        std::unique_lock lock(mutex);
        ++calls;
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, 300ms, [] { return false; });
        finished = true;
    });
    mock.addSession(desktop("9"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
    }
    sessions->removeChangeListener(id);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(finished);
    }
    Heard heard;
    const int other = sessions->addChangeListener(heard.listener());
    mock.logOff("9");
    ASSERT_TRUE(heard.waitFor(2));
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 1);
    sessions->removeChangeListener(other);
}

TEST(LogindHomeFolders, UserDirsNameFoldersInsideTheHomeOnly) {
    const fs::path home = "/home/alice";
    struct Case {
        const char* userDirs;
        fs::path desktop, documents;
    };
    const std::vector<Case> cases{
        {"", "Desktop", "Documents"},
        {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOCUMENTS_DIR=\"$HOME/Mes documents\"\n", "Bureau", "Mes documents"},
        {"XDG_DESKTOP_DIR=\"/home/alice/Work/Desk/\"\n", "Work/Desk", "Documents"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", "", "Documents"},
        {"  # XDG_DESKTOP_DIR=\"$HOME/Commented\"\n", "Desktop", "Documents"},
        {"XDG_DESKTOP_DIR=\"$HOME/../bob/Desktop\"\nXDG_DOCUMENTS_DIR=\"/home/alicex/Docs\"\n", "Desktop", "Documents"},
        {"XDG_DESKTOP_DIR=\"$HOME/Say \\\"hi\\\"\"\n", "Say \"hi\"", "Documents"},
        {"XDG_DESKTOP_DIR=\"$HOME/unclosed\n", "Desktop", "Documents"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::logind::homeFolder(folderid::kDesktopDirectory, home, c.userDirs), c.desktop) << c.userDirs;
        EXPECT_EQ(platform::logind::homeFolder(folderid::kPersonal, home, c.userDirs), c.documents) << c.userDirs;
    }
    EXPECT_EQ(platform::logind::homeFolder(folderid::kAppData, home, ""), fs::path(".config"));
    EXPECT_EQ(platform::logind::homeFolder(0x42, home, ""), std::nullopt);
}

// A run over the machine's system services puts the sessions, the settings pages and the firewall
// on them, and reports each area once.
TEST(LogindWiring, TheRunsAreasNameTheirBackendsOrWhatIsMissing) {
    DbusTestBus testBus;
    LogindMock mock(testBus);
    MockSession s;
    s.id = "2";
    s.uid = static_cast<std::uint32_t>(::geteuid());
    s.user = platform::testing::ownAccountName();
    mock.addSession(s, false);
    {
        platform::testing::TestPlatform tp([](platform::PlatformHost&) {},
                                           [&](platform::Settings& settings) {
                                               settings.systemServices = true;
                                               settings.systemBusAddress = testBus.address();
                                           });
        std::vector<std::string> lines;
        for (const auto& a : tp.host().systemAreas()) lines.push_back(a.line());
        auto has = [&](const std::string& start) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
        };
        EXPECT_EQ(has("user sessions: logind (org.freedesktop.login1)"), 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(has("settings pages: "), 1);
        EXPECT_EQ(has("firewall: none (org.fedoraproject.FirewallD1 (firewalld) is not on the system bus"), 1);
        auto& p = tp.platform();
        EXPECT_EQ(p.sessions.activeConsoleSessionId(), 2u);
        bool launched = true;
        EXPECT_TRUE(p.launcher.launchUri("ms-settings:display", launched).ok());
        EXPECT_FALSE(launched);
        bool on = true;
        EXPECT_TRUE(p.firewall.currentProfileEnabled(on).ok());
        EXPECT_FALSE(on);
    }
    {
        TempDir dir;
        platform::testing::TestPlatform tp([](platform::PlatformHost&) {},
                                           [&](platform::Settings& settings) {
                                               settings.systemServices = true;
                                               settings.systemBusAddress = "unix:path=" + (dir.path() / "none").string();
                                           });
        std::vector<std::string> lines;
        for (const auto& a : tp.host().systemAreas()) lines.push_back(a.line());
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                   return l.rfind("user sessions: none (logind cannot be asked without the system bus", 0) == 0;
                               }),
                  lines.end())
            << ::testing::PrintToString(lines);
        EXPECT_EQ(tp.platform().sessions.activeConsoleSessionId(), platform::kNoSession);
    }
}
