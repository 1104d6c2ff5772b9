// The shared system-bus connection of the D-Bus backends, against a private bus with the system
// bus's policy: who a signal is believed from, bounded calls, the stop, and the bus going away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>

#include <sdbus-c++/sdbus-c++.h>

#include "Acl.h"
#include "DbusTestBus.h"
#include "RequiredSkip.h"
#include "dbus/BusCalls.h"
#include "dbus/SystemBus.h"
#include "platform/safe_files.h"

namespace {

using platform::dbus::BusReply;
using platform::dbus::SystemBus;
using platform::testing::DbusTestBus;
using platform::testing::TempDir;
using platform::testing::waitsOnADescriptor;
using platform::testing::waitUntil;
using namespace std::chrono_literals;

// What the bus tells a test, from its event thread.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;
    std::vector<std::thread::id> threads;
    std::vector<std::string> log;

    void put(const std::string& item) {
        std::lock_guard lock(mutex);
        items.push_back(item);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds t = 20s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, t, [&] { return pred(items); });
    }
    bool has(const std::string& item, std::chrono::milliseconds t = 20s) {
        return waitFor([&](const auto& all) { return std::count(all.begin(), all.end(), item) > 0; }, t);
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex);
        return items;
    }
    SystemBus::Log logger() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            log.push_back(line);
        };
    }
    std::size_t logged(const std::string& part) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
};

constexpr const char* kDemoService = "org.harbo.Demo";
constexpr const char* kDemoPath = "/org/harbo/Demo";
constexpr const char* kDemoInterface = "org.harbo.Demo";

std::string demoRule() {
    return std::string("type='signal',sender='") + kDemoService + "',interface='" + kDemoInterface + "',member='Changed'";
}

// The demo daemon says Changed(text) (dbusmock's EmitSignal).
void demoSays(DbusTestBus& bus, const std::string& text) {
    auto proxy = sdbus::createProxy(bus.client(), kDemoService, kDemoPath);
    proxy->callMethod("EmitSignal")
        .onInterface(DbusTestBus::kMockInterface)
        .withArguments(std::string(kDemoInterface), std::string("Changed"), std::string("s"),
                       std::vector<sdbus::Variant>{sdbus::Variant(text)});
}

std::function<void(sdbus::Message&)> recordText(Heard& heard) {
    return [&heard](sdbus::Message& m) {
        std::string text;
        m >> text;
        heard.put(text);
    };
}

TEST(SystemBus, AnUnreachableBusIsAReasonNotAConnection) {
    TempDir dir;
    const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
    std::string error;
    EXPECT_EQ(SystemBus::open(address, error), nullptr);
    EXPECT_NE(error.find(address), std::string::npos) << error;

    // A socket that takes the connection but never answers is no bus either, and costs a moment,
    // not the bus library's own time-out.
    const auto silent = dir.path() / "silent";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", silent.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(SystemBus::open("unix:path=" + silent.string(), error), nullptr);
    EXPECT_NE(error.find("does not answer"), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    ::close(listener);
}

// The system bus answers for the system's services (who is logged on, the Wi-Fi, Bluetooth): a bus
// that another account could have put at the address the setting names is refused in one line
// naming the entry and the account, and nothing of it is used: its socket of another account's,
// one in another account's folder or in a folder an ACL lets it write, one reached through its
// link, or an address whose maker cannot be told at all (an abstract socket name any account may
// take, a TCP port). The same bus through root's own link, or at its own path, is the bus.
TEST(SystemBus, ABusAnotherAccountCouldHaveMadeIsRefusedInOneLine) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "folders, links and a socket of another account");
    constexpr std::uint32_t kOther = 65534;
    DbusTestBus bus;
    TempDir dir;
    namespace fs = std::filesystem;
    const fs::path socket = bus.address().substr(std::string("unix:path=").size());
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::link(socket.c_str(), (theirs / "bus").c_str()), 0) << std::strerror(errno);
    const fs::path shared = dir.path() / "tmp";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(socket, shared / "bus");
    ASSERT_EQ(::lchown((shared / "bus").c_str(), kOther, kOther), 0);
    fs::create_symlink(socket, dir.path() / "mine");
    // A bus whose socket another account made (the daemon of root's stands in for its own).
    DbusTestBus made(DbusTestBus::Options{dir.path() / "made"});
    ASSERT_EQ(::chown((dir.path() / "made").c_str(), kOther, kOther), 0);
    const std::string only = " (a system bus must be a socket that only root can have made, its folders included)";
    struct Case {
        const char* what;
        std::string address;
        std::string refused;  // empty: the bus
    };
    std::vector<Case> cases = {
        {"its socket, of another account's", "unix:path=" + (dir.path() / "made").string(),
         (dir.path() / "made").string() + ": a socket of another account (uid 65534)"},
        {"in another account's folder", "unix:path=" + (theirs / "bus").string(),
         theirs.string() + ": it belongs to another account (uid 65534)"},
        {"through another account's link", "unix:path=" + (shared / "bus").string(),
         (shared / "bus").string() + ": a link of another account (uid 65534)"},
        {"an abstract socket name", "unix:abstract=harbo-test-bus",
         "unix:abstract=harbo-test-bus: an abstract socket name, which any account may take once it is free"},
        {"a TCP port", "tcp:host=127.0.0.1,port=9", "tcp:host=127.0.0.1,port=9: no socket named by its path (unix:path=), "
                                                    "whose maker can be told"},
        {"a good entry after another account's", "unix:path=" + (theirs / "bus").string() + ";" + bus.address(),
         theirs.string() + ": it belongs to another account (uid 65534)"},
        {"through root's own link", "unix:path=" + (dir.path() / "mine").string(), ""},
        {"at its own path", bus.address(), ""},
    };
    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    if (platform::testing::setAcl(open, {{platform::testing::AclGrant::User, kOther, 7}}).empty()) {
        ASSERT_EQ(::link(socket.c_str(), (open / "bus").c_str()), 0) << std::strerror(errno);
        cases.push_back({"in a folder an ACL lets another account write", "unix:path=" + (open / "bus").string(),
                         open.string() + ": its ACL lets another account (uid 65534) write it, and it is not sticky"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto opened = SystemBus::open(c.address, error);
        if (c.refused.empty()) {
            ASSERT_NE(opened, nullptr) << error;
            EXPECT_TRUE(opened->hasOwner(SystemBus::kBusName));
            continue;
        }
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(error, "the system bus at " + c.address + " is refused: " + c.refused + only);
    }
}

// A socket path is judged as the system reads it, and named as the address wrote it: a NUL byte
// decoded from it (the system would read the shorter path before it) refuses the address, and a
// control byte decoded from it reaches the line escaped, never as itself (a NUL would end the
// line's text, a line feed split it in two).
TEST(SystemBus, ADecodedPathIsNamedAsTheAddressWroteIt) {
    TempDir dir;
    const std::string folder = dir.path().string();
    std::ofstream(dir.path() / "plain\nfile") << "not a socket";
    std::ofstream(dir.path() / "bus") << "not a socket";
    const struct {
        const char* what;
        std::string address;
        std::string said;
    } cases[] = {
        {"a NUL byte", "unix:path=" + folder + "/bus%00x",
         "is refused: unix:path=" + folder + "/bus%00x: a NUL byte in its socket path"},
        {"a line feed in a refused file's name", "unix:path=" + folder + "/plain%0afile",
         "is refused: " + folder + "/plain%0afile: not a socket"},
        {"a line feed in a name that is not there", "unix:path=" + folder + "/gone%0A",
         ": " + folder + "/gone%0a: " + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(SystemBus::open(c.address, error), nullptr);
        EXPECT_EQ(error.find('\0'), std::string::npos);
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_NE(error.find("the system bus at " + c.address), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

// The address comes from the environment, where anyone who starts the service may put any byte in
// it: the refusal and the "cannot connect" line name the address and its entry as the address's
// own escaped form writes them, whole, so a line feed in it cannot forge a line of the log, nor an
// ESC or a BEL drive the terminal that shows it. The escapes the address wrote stay as written.
TEST(SystemBus, TheAddressAndItsEntryReachTheLineEscaped) {
    TempDir dir;
    const std::string folder = dir.path().string();
    const std::string only = " (a system bus must be a socket that only " +
                             platform::onlyWho(static_cast<std::uint32_t>(::geteuid())) +
                             " can have made, its folders included)";
    const std::string absent = std::string(": ") + std::strerror(ENOENT);
    const struct {
        const char* what;
        std::string address;
        std::string line;  // the whole line
    } cases[] = {
        {"a line feed forging the start-up report's next line, in a path that is not there",
         "unix:path=" + folder + "/gone\nBluetooth: BlueZ (org.bluez)",
         "cannot connect to the system bus at unix:path=" + folder + "/gone%0aBluetooth: BlueZ (org.bluez): " + folder +
             "/gone%0aBluetooth: BlueZ (org.bluez)" + absent},
        {"an ESC sequence in an abstract socket name",
         "unix:abstract=\x1b[2J\x1b[Hharbo",
         "the system bus at unix:abstract=%1b[2J%1b[Hharbo is refused: unix:abstract=%1b[2J%1b[Hharbo: an "
         "abstract socket name, which any account may take once it is free" + only},
        {"a BEL and a carriage return in a TCP entry after one that is not there",
         "unix:path=" + folder + "/gone;tcp:host=127.0.0.1\a\r,port=9",
         "the system bus at unix:path=" + folder + "/gone;tcp:host=127.0.0.1%07%0d,port=9 is refused: "
         "tcp:host=127.0.0.1%07%0d,port=9: no socket named by its path (unix:path=), whose maker can be told" + only},
        {"a line feed in a key the address does not know",
         "unix:path=" + folder + "/gone,mode\n=1",
         "the system bus at unix:path=" + folder + "/gone,mode%0a=1 is refused: unix:path=" + folder +
             "/gone,mode%0a=1: no socket named by its path (unix:path=), whose maker can be told" + only},
        {"DEL and bytes beyond ASCII in a relative path",
         "unix:path=bus\x7f\xc3\xa9\xff",
         "the system bus at unix:path=bus%7f%c3%a9%ff is refused: unix:path=bus%7f%c3%a9%ff: not an absolute socket "
         "path" + only},
        {"escapes the address wrote, kept as written; its decoded path escaped as the address writes it",
         "unix:path=" + folder + "/gone%0a%25",
         "cannot connect to the system bus at unix:path=" + folder + "/gone%0a%25: " + folder + "/gone%0a%25" + absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(SystemBus::open(c.address, error), nullptr);
        EXPECT_EQ(error, c.line);
    }
}

// The test bus's own rig: a mock that ends at its start is told at once, with what it said, not
// after the wait a slow start on a busy machine is given; its name stays free for the next.
TEST(DbusTestBus, AMockThatEndsAtItsStartIsToldAtOnceWithWhatItSaid) {
    DbusTestBus testBus;
    try {
        testBus.startTemplate("no_such_template_of_harbo", kDemoService, "{}");
        ADD_FAILURE() << "a mock of no template took its name";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("ended before it took " + std::string(kDemoService)), std::string::npos) << what;
        EXPECT_NE(what.find("no_such_template_of_harbo"), std::string::npos) << "its own words: " << what;
    }
    EXPECT_FALSE(testBus.hasOwner(kDemoService));
    testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
    EXPECT_TRUE(testBus.hasOwner(kDemoService));
}

TEST(SystemBus, ADaemonsSignalsAreBelievedOnlyFromItsCurrentOwnerOnTheEventThread) {
    DbusTestBus testBus;
    Heard heard, owners;
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error, heard.logger());
    ASSERT_NE(bus, nullptr) << error;
    auto signals = bus->subscribe(kDemoService, demoRule(), recordText(heard));
    auto watch = bus->watchOwner(kDemoService, [&](const std::string& owner) { owners.put(owner.empty() ? "-" : owner); });
    ASSERT_TRUE(owners.has("-")) << "the first answer: nobody owns it";

    testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
    ASSERT_TRUE(owners.waitFor([](const auto& all) { return all.size() >= 2 && all.back() != "-"; }));
    const std::string daemon = owners.now().back();
    EXPECT_EQ(bus->ownerOf(kDemoService), daemon);
    demoSays(testBus, "from the daemon");
    ASSERT_TRUE(heard.has("from the daemon"));
    EXPECT_NE(heard.threads.at(0), std::this_thread::get_id());

    if (const std::string why = DbusTestBus::cannotForge(); !why.empty()) {
        std::cout << "the forging part is left out: " << why << "\n";
    } else {
        // Another account's process sends, to this connection, what the daemon would say, and
        // what the bus daemon would say were the daemon gone. Neither is believed.
        const std::string forger = testBus.forgeSignal(bus->uniqueName(), kDemoPath, kDemoInterface, "Changed", "s",
                                                       "['forged text']");
        EXPECT_FALSE(forger.empty());
        testBus.forgeSignal(bus->uniqueName(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                            "sss", "['" + std::string(kDemoService) + "', '" + daemon + "', '']");
        ASSERT_TRUE(waitUntil([&] { return bus->forgedDropped() >= 2; }, 20s)) << bus->forgedDropped();
        // The daemon is still its owner, and still heard.
        demoSays(testBus, "still the daemon");
        ASSERT_TRUE(heard.has("still the daemon"));
        EXPECT_FALSE(heard.has("forged text", 0ms));
        EXPECT_EQ(bus->ownerOf(kDemoService), daemon);
        EXPECT_EQ(owners.now().back(), daemon);
        // Said once per name claimed, however often.
        testBus.forgeSignal(bus->uniqueName(), kDemoPath, kDemoInterface, "Changed", "s", "['again']");
        ASSERT_TRUE(waitUntil([&] { return bus->forgedDropped() >= 3; }, 20s));
        EXPECT_TRUE(waitUntil([&] { return heard.logged("claiming to come from " + std::string(kDemoService)) >= 1; }));
        EXPECT_EQ(heard.logged("claiming to come from " + std::string(kDemoService)), 1u);
    }

    testBus.stopMock(kDemoService);
    ASSERT_TRUE(owners.waitFor([](const auto& all) { return all.back() == "-"; }));
    watch.reset();
    signals.reset();
    bus->stopEventLoop();
}

TEST(SystemBus, ACallNobodyAnswersEndsAtItsBoundAndAtOnceWhenTheStopBegins) {
    DbusTestBus testBus;
    testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error);
    ASSERT_NE(bus, nullptr) << error;
    // The daemon hangs: it keeps its name and answers nothing.
    testBus.pauseMock(kDemoService);
    const auto started = std::chrono::steady_clock::now();
    BusReply r = bus->call(kDemoService, kDemoPath, "org.freedesktop.DBus.Properties", "GetAll", 300ms,
                           [](sdbus::MethodCall& m) { m << std::string(kDemoInterface); });
    EXPECT_EQ(r.status, BusReply::Status::TimedOut) << r.describe();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    // A long call waits; the stop ends it at once (Cancelled: not its own minute running out).
    auto waiting = std::async(std::launch::async, [&] {
        return bus->call(kDemoService, kDemoPath, "org.freedesktop.DBus.Properties", "GetAll", 60s,
                         [](sdbus::MethodCall& m) { m << std::string(kDemoInterface); });
    });
    // The stop must find the call under way: one that begins after it shares the stop's budget.
    ASSERT_TRUE(waitUntil([&] { return bus->callsUnderWay() == 1; }, 30s));
    ASSERT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    std::atomic<bool> woken{false};
    auto waker = bus->onStop([&] { woken = true; });
    bus->beginStop();
    EXPECT_TRUE(woken.load());
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status, BusReply::Status::Cancelled);
    // A call made once the stop began gets what is left of the stop's short budget, not its minute.
    const auto late = std::chrono::steady_clock::now();
    r = bus->call(kDemoService, kDemoPath, "org.freedesktop.DBus.Properties", "GetAll", 60s,
                  [](sdbus::MethodCall& m) { m << std::string(kDemoInterface); });
    EXPECT_EQ(r.status, BusReply::Status::TimedOut) << r.describe();
    EXPECT_LT(std::chrono::steady_clock::now() - late, 30s);
    testBus.resumeMock(kDemoService);
    waker.reset();
    bus->stopEventLoop();
}

TEST(SystemBus, TheEventThreadNeverWaitsOnACall) {
    DbusTestBus testBus;
    testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
    Heard heard;
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error, heard.logger());
    ASSERT_NE(bus, nullptr) << error;
    // A reader that calls the daemon back is refused at once: the bus library holds its lock while
    // the event thread runs it, so every other user of the bus would wait with it.
    std::promise<BusReply> inside;
    std::atomic<bool> once{false};
    auto signals = bus->subscribe(kDemoService, demoRule(), [&](sdbus::Message&) {
        if (once.exchange(true)) return;
        inside.set_value(bus->call(kDemoService, kDemoPath, "org.freedesktop.DBus.Properties", "GetAll", 5s,
                                   [](sdbus::MethodCall& m) { m << std::string(kDemoInterface); }));
    });
    ASSERT_TRUE(waitUntil([&] { return !bus->ownerOf(kDemoService).empty(); }, 20s));
    demoSays(testBus, "call me");
    auto answer = inside.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const BusReply r = answer.get();
    EXPECT_EQ(r.status, BusReply::Status::Failed);
    EXPECT_EQ(heard.logged("on the bus's own thread was refused"), 1u);
    signals.reset();
    bus->stopEventLoop();
}

// A callback that holds the bus's telling up at a chosen moment until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool onEventThread = false;

    // Called from the held callback: says it is in, waits (bounded) to be let go.
    void holdHere(bool eventThread) {
        std::unique_lock lock(mutex);
        entered = true;
        onEventThread = eventThread;
        changed.notify_all();
        changed.wait_for(lock, 20s, [&] { return released; });
    }
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Three watches of the demo daemon's name: the first holds the telling of a loss up while the test
// drops the second; the third says the telling got past the second. The second must not run once
// its registration is gone. Whether the loss came on the bus's event thread is given back.
void dropAWatchWhileALossIsTold(SystemBus& bus, const std::function<void()>& lose,
                                bool& toldOnEventThread) {
    Gate gate;
    Heard third;
    std::atomic<bool> dropped{false};
    std::atomic<int> afterDrop{0};
    auto first = bus.watchOwner(kDemoService, [&](const std::string& owner) {
        if (owner.empty()) gate.holdHere(bus.onEventThread());
    });
    auto second = bus.watchOwner(kDemoService, [&](const std::string&) {
        if (dropped.load()) ++afterDrop;
    });
    auto last = bus.watchOwner(kDemoService, [&](const std::string& owner) { third.put(owner.empty() ? "-" : owner); });
    ASSERT_TRUE(third.waitFor([](const auto& all) { return !all.empty() && all.back() != "-"; }));
    lose();
    ASSERT_TRUE(gate.waitEntered());
    second.reset();
    dropped = true;
    gate.release();
    ASSERT_TRUE(third.has("-"));
    EXPECT_EQ(afterDrop.load(), 0) << "a dropped watch was told of the loss";
    toldOnEventThread = gate.onEventThread;
    first.reset();
    last.reset();
}

TEST(SystemBus, AWatchDroppedWhileALossIsToldHearsNoMore) {
    const struct Case {
        const char* what;
        std::function<void(DbusTestBus&)> lose;
        bool onEventThread;  // where the loss is told
    } cases[] = {
        // The bus daemon's own NameOwnerChanged, on the event thread.
        {"the daemon leaves", [](DbusTestBus& b) { b.stopMock(kDemoService); }, true},
        // Abrupt, as a crash: the bus daemon says nothing of its clients' names first, and the
        // thread that noticed the loss tells it.
        {"the bus daemon ends", [](DbusTestBus& b) { b.endDaemon(true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DbusTestBus testBus;
        testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
        std::string error;
        auto bus = SystemBus::open(testBus.address(), error);
        ASSERT_NE(bus, nullptr) << error;
        bool onEventThread = !c.onEventThread;
        dropAWatchWhileALossIsTold(*bus, [&] { c.lose(testBus); }, onEventThread);
        EXPECT_EQ(onEventThread, c.onEventThread);
        bus->stopEventLoop();
    }
}

TEST(SystemBus, AStopCallbackDroppedWhileTheStopRunsIsNotCalled) {
    DbusTestBus testBus;
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error);
    ASSERT_NE(bus, nullptr) << error;
    Gate gate;
    std::atomic<bool> dropped{false};
    std::atomic<int> afterDrop{0};
    auto first = bus->onStop([&] { gate.holdHere(false); });
    auto second = bus->onStop([&] {
        if (dropped.load()) ++afterDrop;
    });
    auto stop = std::async(std::launch::async, [&] { bus->beginStop(); });
    ASSERT_TRUE(gate.waitEntered());
    second.reset();
    dropped = true;
    gate.release();
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(afterDrop.load(), 0) << "a dropped stop callback ran";
    first.reset();
    bus->stopEventLoop();
}

TEST(SystemBus, ACallUnderWayWhenTheBusGoesEndsAsNoBus) {
    DbusTestBus testBus;
    testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error);
    ASSERT_NE(bus, nullptr) << error;
    // The daemon hangs, so the call is still waiting when the bus daemon ends.
    testBus.pauseMock(kDemoService);
    auto waiting = std::async(std::launch::async, [&] {
        return bus->call(kDemoService, kDemoPath, "org.freedesktop.DBus.Properties", "GetAll", 60s,
                         [](sdbus::MethodCall& m) { m << std::string(kDemoInterface); });
    });
    ASSERT_TRUE(waitUntil([&] { return bus->callsUnderWay() == 1; }, 30s));
    ASSERT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    testBus.endDaemon();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    const BusReply r = waiting.get();
    EXPECT_EQ(r.status, BusReply::Status::NoBus) << r.describe();
    EXPECT_TRUE(r.serviceAbsent()) << r.describe();
    bus->stopEventLoop();
}

// Holds one thread of this process in a signal handler until it is let go. Caught while it waits on
// its socket, the bus's event thread holds no lock of the bus library there, and sees nothing of
// what happens to the socket meanwhile: other threads use the connection as if it still ran.
class HeldThread {
public:
    HeldThread() {
        if (::pipe2(notices_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
        // Read by the handler on the held thread: published before the signal is sent.
        noticeFd_ = notices_[1];
        releaseFd_ = release_[0];
        struct sigaction action {};
        action.sa_handler = &HeldThread::handler;
        sigemptyset(&action.sa_mask);
        installed_ = ::sigaction(signal(), &action, &previous_) == 0;
    }
    ~HeldThread() {
        letGo();
        if (installed_) ::sigaction(signal(), &previous_, nullptr);
        for (const int fd : {notices_[0], notices_[1], release_[0], release_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    // True once the thread tid is in the handler.
    bool hold(pid_t tid) {
        if (!installed_ || ::syscall(SYS_tgkill, ::getpid(), tid, signal()) != 0) return false;
        held_ = notice();
        return held_;
    }
    // Lets the thread go on and waits until it left the handler.
    void letGo() {
        if (!std::exchange(held_, false)) return;
        const char go = 'g';
        if (::write(release_[1], &go, 1) == 1) notice();
    }

private:
    static int signal() { return SIGRTMIN + 3; }
    static void handler(int) {
        const int saved = errno;
        char c = 'i';
        if (::write(noticeFd_.load(), &c, 1) == 1) {
            while (::read(releaseFd_.load(), &c, 1) < 0 && errno == EINTR) {
            }
        }
        c = 'o';
        (void)!::write(noticeFd_.load(), &c, 1);
        errno = saved;
    }
    // One notice of the handler (in, then out), bounded.
    bool notice() {
        pollfd p{notices_[0], POLLIN, 0};
        char c;
        return ::poll(&p, 1, 20000) == 1 && ::read(notices_[0], &c, 1) == 1;
    }

    static inline std::atomic<int> noticeFd_{-1};
    static inline std::atomic<int> releaseFd_{-1};
    int notices_[2]{-1, -1};
    int release_[2]{-1, -1};
    struct sigaction previous_ {};
    bool installed_ = false;
    bool held_ = false;
};

TEST(SystemBus, ACallSentAfterTheBusDaemonDiedBeforeTheConnectionNoticedEndsAsNoBus) {
    DbusTestBus testBus;
    testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error);
    ASSERT_NE(bus, nullptr) << error;
    // The event thread tells the first owner of the name; then, idle, it waits on its socket.
    std::atomic<pid_t> eventThread{0};
    auto watch = bus->watchOwner(kDemoService, [&](const std::string&) {
        if (bus->onEventThread()) eventThread = ::gettid();
    });
    ASSERT_TRUE(waitUntil([&] { return eventThread.load() != 0; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return waitsOnADescriptor(eventThread.load()); }, 20s));
    HeldThread held;
    ASSERT_TRUE(held.hold(eventThread.load()));
    // The bus daemon dies as in a crash; the connection has not read the socket's end, so the
    // call's own send is what finds it closed.
    testBus.endDaemon(true);
    const BusReply r = bus->call(kDemoService, kDemoPath, kDemoInterface, "Nothing", 20s);
    held.letGo();
    EXPECT_EQ(r.status, BusReply::Status::NoBus) << r.describe();
    EXPECT_TRUE(r.serviceAbsent()) << r.describe();
    EXPECT_TRUE(waitUntil([&] { return !bus->connected(); }, 20s));
    watch.reset();
    bus->stopEventLoop();
}

TEST(SystemBus, ADaemonsErrorReplyKeepsItsNameWhateverItSays) {
    DbusTestBus testBus;
    testBus.startMock(kDemoService, kDemoPath, kDemoInterface);
    std::string error;
    auto bus = SystemBus::open(testBus.address(), error);
    ASSERT_NE(bus, nullptr) << error;
    // Names the bus library gives its own connection's end: from the daemon they are its answer.
    const struct Case {
        const char* name;
        const char* message;
        BusReply::Status status;
    } cases[] = {
        {"System.Error.ENOTCONN", "its own peer is gone", BusReply::Status::Failed},
        {"org.freedesktop.DBus.Error.NoReply", "Connection terminated", BusReply::Status::TimedOut},
    };
    auto mock = sdbus::createProxy(testBus.client(), kDemoService, kDemoPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mock->callMethod("AddMethod")
            .onInterface(DbusTestBus::kMockInterface)
            .withArguments(std::string(kDemoInterface), std::string("Refuse"), std::string(""), std::string(""),
                           std::string("raise dbus.exceptions.DBusException('") + c.message + "', name='" + c.name +
                               "')");
        std::vector<BusReply> replies;
        replies.push_back(bus->call(kDemoService, kDemoPath, kDemoInterface, "Refuse", 20s));
        std::promise<BusReply> answered;
        ASSERT_TRUE(bus->callAsync(kDemoService, kDemoPath, kDemoInterface, "Refuse", 20s, {},
                                   [&](BusReply& r) { answered.set_value(std::move(r)); }));
        auto later = answered.get_future();
        ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
        replies.push_back(later.get());
        for (const BusReply& r : replies) {
            EXPECT_EQ(r.status, c.status) << r.describe();
            EXPECT_EQ(r.errorName, c.name);
            EXPECT_EQ(r.errorMessage, c.message);
        }
    }
    EXPECT_TRUE(bus->connected());
    bus->stopEventLoop();
}

TEST(SystemBus, TheBusGoingAwayIsAStateAndWhatWasSetUpComesBackWithIt) {
    TempDir dir;
    const auto socket = dir.path() / "system_bus_socket";
    auto first = std::make_unique<DbusTestBus>(DbusTestBus::Options{socket});
    first->startMock(kDemoService, kDemoPath, kDemoInterface);
    Heard heard, owners;
    std::string error;
    auto bus = SystemBus::open(first->address(), error, heard.logger());
    ASSERT_NE(bus, nullptr) << error;
    // Another connection that the stop ends while its bus is away.
    auto stopped = SystemBus::open(first->address(), error);
    ASSERT_NE(stopped, nullptr) << error;
    auto signals = bus->subscribe(kDemoService, demoRule(), recordText(heard));
    auto watch = bus->watchOwner(kDemoService, [&](const std::string& owner) { owners.put(owner.empty() ? "-" : owner); });
    // An object of this process, answering its own calls.
    auto exported = bus->exportObject("/org/harbo/Own", [](sdbus::IObject& object) {
        object.registerMethod("Hello").onInterface("org.harbo.Own").implementedAs([] { return std::string("hello"); });
    });
    ASSERT_TRUE(exported);
    ASSERT_TRUE(owners.waitFor([](const auto& all) { return !all.empty() && all.back() != "-"; }));

    // The bus daemon ends under the running connection: no crash, every name reads as gone, calls
    // fail at once.
    first->endDaemon();
    ASSERT_TRUE(owners.waitFor([](const auto& all) { return all.back() == "-"; }));
    EXPECT_TRUE(waitUntil([&] { return !bus->connected(); }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(bus->call(kDemoService, kDemoPath, kDemoInterface, "Nothing", 30s).status, BusReply::Status::NoBus);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_TRUE(waitUntil([&] { return heard.logged("the connection was lost") == 1; }, 10s));
    const auto stopping = std::chrono::steady_clock::now();
    stopped->stopEventLoop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s) << "the stop waited for the bus to come back";
    stopped.reset();

    // A new bus where the old one listened, with the daemon on it: the connection is made again and
    // the subscription, the owner watch and the object work as before.
    DbusTestBus second(DbusTestBus::Options{socket});
    second.startMock(kDemoService, kDemoPath, kDemoInterface);
    ASSERT_TRUE(owners.waitFor([](const auto& all) { return all.back() != "-"; }, 30s)) << "not connected again";
    EXPECT_TRUE(bus->connected());
    EXPECT_FALSE(bus->uniqueName().empty());
    demoSays(second, "after the restart");
    EXPECT_TRUE(heard.has("after the restart"));
    auto own = sdbus::createProxy(second.client(), bus->uniqueName(), "/org/harbo/Own");
    std::string hello;
    own->callMethod("Hello").onInterface("org.harbo.Own").storeResultsTo(hello);
    EXPECT_EQ(hello, "hello");
    EXPECT_TRUE(waitUntil([&] { return heard.logged("connected again") == 1; }, 10s));
    exported.reset();
    watch.reset();
    signals.reset();
    bus->stopEventLoop();
}

}  // namespace
