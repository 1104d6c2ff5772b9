// The settings pages in the console user's desktop: stand-in settings programs on the launcher's
// search path record how they were started (argv, ids, environment).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "DbusTestBus.h"
#include "LinuxProcesses.h"
#include "LogindMock.h"
#include "dbus/SystemBus.h"
#include "logind/DesktopLauncher.h"
#include "logind/LogindSessions.h"

using platform::logind::DesktopLauncher;
using platform::logind::LogindSessions;
using platform::testing::DbusTestBus;
using platform::testing::LogindMock;
using platform::testing::MockSession;
using platform::testing::TempDir;
using platform::testing::readFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Launcher : ::testing::Test {
    DbusTestBus testBus;
    LogindMock mock{testBus};
    TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path records = dir.path() / "records";
    // Root takes another account for the session's user, so the uid in the record shows that the
    // launcher really changed it. An ordinary user cannot switch accounts and stays itself.
    std::uint32_t uid = ::geteuid() == 0 ? 65534u : static_cast<std::uint32_t>(::geteuid());
    std::optional<platform::logind::Account> account = platform::logind::systemAccount(uid);
    std::unique_ptr<platform::dbus::SystemBus> bus;
    std::unique_ptr<LogindSessions> sessions;
    platform::LinuxProcesses processes;
    std::unique_ptr<DesktopLauncher> launcher;

    void SetUp() override {
        // The tests read the account's name and home, so a uid without an account ends the setup
        // here.
        ASSERT_TRUE(account);
        // Folders every account may reach: the programs run as the session's user.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(bin);
        fs::create_directories(records);
        // The recorder writes here as the session's user, who need not be the owner of the folder.
        fs::permissions(records, fs::perms::all);
        // The session's user may have no way into the build folder, whereas dir lets everybody
        // pass.
        fs::copy_file(ARGV_RECORDER_PATH, dir.path() / "argv-recorder");
        std::string error;
        bus = platform::dbus::SystemBus::open(testBus.address(), error);
        ASSERT_NE(bus, nullptr) << error;
    }
    // Runs even when SetUp stopped early, hence the check of bus. The event loop stops first, so
    // that nothing from the bus arrives while its users are taken down; the launcher goes before
    // the sessions it was built on.
    void TearDown() override {
        if (bus) bus->stopEventLoop();
        launcher.reset();
        sessions.reset();
    }

    // A stand-in settings program: records its start as <name>.json, then ends with exitCode.
    void install(const std::string& name, int exitCode = 0) {
        const fs::path program = bin / name;
        // The script keeps its own path in STARTED_AS because exec replaces it with the recorder,
        // whose argv no longer shows which program was found. The temporary stream closes at the
        // end of the statement, so the script is complete before anything runs it.
        std::ofstream(program) << "#!/bin/sh\nARGV_RECORDER_OUT='" << (records / (name + ".json")).string()
                               << "' ARGV_RECORDER_EXIT=" << exitCode << " STARTED_AS=\"$0\" exec '"
                               << (dir.path() / "argv-recorder").string() << "' \"$@\"\n";
        // A file created by a stream has no execute permission.
        fs::permissions(program, platform::testing::kOpen);
    }
    // No value means that the program left no record, which the tests take as not started.
    std::optional<nlohmann::json> record(const std::string& name) {
        const std::string text = readFile(records / (name + ".json"));
        if (text.empty()) return std::nullopt;
        return nlohmann::json::parse(text);
    }

    void start(const std::string& desktop, bool withSession = true) {
        if (withSession) {
            MockSession s;
            s.id = "2";
            s.uid = uid;
            s.user = account->name;
            s.display = ":1";
            s.desktop = desktop;
            // The session exists before LogindSessions is built, so it belongs to the state found
            // at the start.
            mock.addSession(s, false);
        }
        LogindSessions::Options options;
        options.stateDir = dir.path() / "state";
        sessions = std::make_unique<LogindSessions>(bus.get(), options);
        // The construction waits for logind's answer only within the service's start bound, which
        // the mock on a busy machine can exceed.
        ASSERT_TRUE(platform::testing::waitUntil([&] { return sessions->sessionsKnown(0ms); }, 30s));
        launcher = std::make_unique<DesktopLauncher>(*sessions, processes, bin.string() + ":/nonexistent");
    }
};

}  // namespace

// Both installed programs could serve a network page, but on this desktop gnome-control-center has
// to be chosen for all three.
TEST_F(Launcher, ASettingsPageOpensWithTheDesktopsProgramAsTheConsoleUser) {
    install("gnome-control-center");
    install("nm-connection-editor");
    start("ubuntu");
    struct Case {
        std::string uri;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases{
        {"ms-settings:bluetooth", {"bluetooth"}},
        {"MS-Settings:Network", {"network"}},
        {"ms-settings:network-wifi", {"wifi"}},
    };
    for (const auto& c : cases) {
        // A record from the round before would otherwise pass for a start in this one.
        fs::remove(records / "gnome-control-center.json");
        bool launched = false;
        const platform::CallResult r = launcher->launchUri(c.uri, launched);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(launched) << c.uri;
        const auto rec = record("gnome-control-center");
        ASSERT_TRUE(rec) << c.uri;
        auto argv = (*rec)["argv"].get<std::vector<std::string>>();
        argv.erase(argv.begin());  // the recorder's own path
        EXPECT_EQ(argv, c.args);
        // argv[0] is the recorder's path, so the program that was chosen is known only from
        // STARTED_AS.
        EXPECT_EQ((*rec)["env"]["STARTED_AS"], (bin / "gnome-control-center").string());
        EXPECT_EQ((*rec)["uid"], uid);
        EXPECT_EQ((*rec)["env"]["DISPLAY"], ":1");
        EXPECT_EQ((*rec)["env"]["XDG_SESSION_DESKTOP"], "ubuntu");
        // This value follows from the uid: 65534 gives /run/user/65534.
        EXPECT_EQ((*rec)["env"]["XDG_RUNTIME_DIR"], "/run/user/" + std::to_string(uid));
        EXPECT_EQ((*rec)["env"]["HOME"], account->home.string());
    }
    EXPECT_FALSE(record("nm-connection-editor"));
}

TEST_F(Launcher, TheSessionsDesktopChoosesAmongTheInstalledPrograms) {
    install("gnome-control-center");
    install("systemsettings");
    start("KDE");
    bool launched = false;
    ASSERT_TRUE(launcher->launchUri("ms-settings:bluetooth", launched).ok());
    EXPECT_TRUE(launched);
    const auto rec = record("systemsettings");
    ASSERT_TRUE(rec);
    // Only the last argument is pinned, the page under its KDE name; others may come before it.
    EXPECT_EQ((*rec)["argv"].back(), "kcm_bluetooth");
    EXPECT_FALSE(record("gnome-control-center"));
}

// The result and launched answer different questions. A page that cannot be shown is still an ok
// call with launched false; the call itself fails only when no user is at the console.
TEST_F(Launcher, UnknownPagesAndMissingProgramsAreNotLaunchedAndNobodyAtTheConsoleFails) {
    // Exit code 3 makes the program start, leave its record and fail.
    install("gnome-control-center", 3);
    start("gnome");
    struct Case {
        std::string uri;
        bool started;  // whether a program ran (and failed at once)
    };
    for (const Case& c : std::vector<Case>{{"ms-settings:display", false}, {"https://example.invalid/", false},
                                           {"ms-settings:", false}, {"ms-settings:bluetooth", true}}) {
        fs::remove(records / "gnome-control-center.json");
        // Starts as true, so the false expected below has to be written by launchUri.
        bool launched = true;
        const platform::CallResult r = launcher->launchUri(c.uri, launched);
        EXPECT_TRUE(r.ok()) << c.uri << " " << r.message;
        EXPECT_FALSE(launched) << c.uri;
        // The record separates a page refused outright from a program that ran and failed, since
        // launched is false for both.
        EXPECT_EQ(record("gnome-control-center").has_value(), c.started) << c.uri;
    }
    // The page is known and the user is there, but no program is left on the search path.
    fs::remove(bin / "gnome-control-center");
    bool launched = true;
    EXPECT_TRUE(launcher->launchUri("ms-settings:bluetooth", launched).ok());
    EXPECT_FALSE(launched);

    // The user logs off: there is nobody to show a page to.
    install("gnome-control-center");
    // The bluetooth case above left a record, which would spoil the last check.
    fs::remove(records / "gnome-control-center.json");
    mock.logOff("2");
    // The log-off reaches sessions over the bus some time later; launching before that could still
    // find the user.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return sessions->activeConsoleSessionId() == platform::kNoSession; }, 20s));
    const platform::CallResult r = launcher->launchUri("ms-settings:bluetooth", launched);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(launched);
    EXPECT_FALSE(record("gnome-control-center"));
}
