/*
 * Checks how the service builds command lines for its two clients, starts them as the logged-on
 * user, finds them in the process list, and picks the session token and special folders. A
 * simulated session world supplies users, tokens and failures on demand, while the started program
 * is a real process. That program writes its arguments, environment, folder and pid to a JSON
 * file, which the tests poll for and compare. It then stays alive until a release file appears, so
 * a test decides when it ends. Most checks on failures read the captured debug output, and open
 * tokens are counted to show that none is left behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ApplicationRuningMonitor.h"
#include "TestPlatform.h"
#include "Utils/Utils.h"
#include "platform/command_line.h"
#include "platform/sim_sessions.h"
#include "platform/utf.h"

using platform::sim::SessionCall;
using platform::sim::SimSession;
using platform::testing::readFile;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

namespace {

const std::string kHostileName = R"(evil" --fake=1 "x\)";

// A console user "alice", and the stand-in program installed as the product client in a folder
// whose path holds a blank.
struct UserSession : ::testing::Test {
    // Must stay the first member: the members below are initialised from it in declaration order.
    platform::testing::TestPlatform tp;
    platform::sim::SimSessions& sim = tp.host().simWorld().sessions();
    fs::path installDir = tp.stateDir() / "Program Files" / "kapo";
    fs::path exe = installDir / "kapo.exe";
    fs::path out = tp.stateDir() / "record.json";
    // The started program ends once this file exists.
    fs::path release = tp.stateDir() / "release";

    void SetUp() override {
        sim.configure(tp.stateDir(), "alice");
        fs::create_directories(installDir);
        fs::copy_file(ARGV_RECORDER_PATH, exe);
        // These variables go into alice's simulated environment and not into that of the test
        // process, so a record turns up at this path only if the program was started with her
        // environment.
        sim.setUserEnvironment("alice", "ARGV_RECORDER_OUT", out.string());
        sim.setUserEnvironment("alice", "ARGV_RECORDER_HOLD", release.string());
    }

    // A held program is let go and its end awaited, so that none outlives its test.
    void TearDown() override {
        // Releasing comes before the wait below, which would otherwise run its full 30 s on a
        // program that is still held.
        letGo();
        // Without a record there is no pid to wait for, as in the tests that start nothing.
        if (!fs::exists(out)) return;
        const auto pid = nlohmann::json::parse(readFile(out))["pid"].get<int>();
        EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 30s));
    }

    // Polls for up to 30 s, because startKapo and startTarnbox return without waiting for the
    // program to write its record.
    nlohmann::json record() {
        EXPECT_TRUE(waitUntil([&] { return fs::exists(out); }, 30s));
        return nlohmann::json::parse(readFile(out));
    }

    // May be called more than once, since it just rewrites the same one-byte file. Some tests
    // release the program themselves and TearDown does it again.
    void letGo() { std::ofstream(release).put('x'); }

    // Looks the pid up in a fresh snapshot of the platform's process list and gives nullopt when
    // no entry has it.
    std::optional<platform::ProcessEntry> listed(int pid) {
        std::vector<platform::ProcessEntry> list;
        std::uint32_t error = 0;
        EXPECT_TRUE(tp.platform().processes.snapshot(list, error));
        for (const auto& e : list) {
            if (static_cast<int>(e.pid) == pid) return e;
        }
        return std::nullopt;
    }

    // A process of the name that runs the program installed as the file, as root or the user.
    static bool running(const std::string& name, const fs::path& installed, int& pid) {
        return osko::ApplicationRuningMonitor::isAppRunning(name, installed, pid);
    }

    // The conversion result is dereferenced unchecked, so the text passed in has to be valid
    // UTF-8.
    static std::u16string wide(const std::string& s) { return *platform::utf::utf8ToUtf16(s); }
};

}  // namespace

TEST(ClientCommandLines, KeepTheSystemsFormByteForByte) {
    using osko::Utils;
    // The name is quoted even when it needs no quotes, the host is left bare, and --usb is added
    // at the end only when the last flag is true.
    EXPECT_EQ(Utils::kapoCommandLine(R"(C:\kapo\kapo.exe)", "192.168.137.2", "Phone A", -1, true),
              R"(C:\kapo\kapo.exe --h=192.168.137.2 --n="Phone A" --seq=-1 --usb)");
    EXPECT_EQ(Utils::kapoCommandLine("/opt/kapo/kapo.exe", "127.0.0.1", "USB", 0, false),
              R"(/opt/kapo/kapo.exe --h=127.0.0.1 --n="USB" --seq=0)");
    // The eleven-digit account loses its eighth character: 13800138000 is written as 1380013000.
    // Empty values still appear as --m= and --i=, so the number of arguments before --usb stays
    // the same.
    EXPECT_EQ(Utils::tarnboxCommandLine("/opt/tarnbox/tarnbox.exe", "127.0.0.1", "Phone A", -1, "", "", true, false,
                                        "13800138000"),
              R"(/opt/tarnbox/tarnbox.exe --h=127.0.0.1 --n="Phone A" --seq=-1 --m= --i= --a=false --account=1380013000 --usb)");
    // With the two flags swapped, --a turns true and --usb disappears. The five-character account
    // is written unchanged.
    EXPECT_EQ(Utils::tarnboxCommandLine("/t.exe", "10.0.0.2", "P", 5, "BLE", "1a2b", false, true, "short"),
              R"(/t.exe --h=10.0.0.2 --n="P" --seq=5 --m=BLE --i=1a2b --a=true --account=short)");
}

TEST(ClientCommandLines, OutsideValuesStayOneArgumentEach) {
    // Each outside value carries something that could break the line: a blank in the host and the
    // account, a quote in the fifth value, and both in the name.
    const std::string line = osko::Utils::tarnboxCommandLine("/t.exe", "1.2.3.4 --x", kHostileName, 1, "a\"b", "",
                                                             false, false, "acc ount");
    EXPECT_EQ(platform::cmdline::split(line),
              (Args{"/t.exe", "--h=1.2.3.4 --x", "--n=" + kHostileName, "--seq=1", "--m=a\"b", "--i=", "--a=false",
                    "--account=acc ount"}));
}

TEST_F(UserSession, StartsTheClientAsTheConsoleUserWithTheNameAsOneArgument) {
    // A file at a shorter prefix of the install path must not be what runs.
    fs::copy_file(ARGV_RECORDER_PATH, tp.stateDir() / "Program");
    ::setenv("SERVICE_ONLY_MARKER", "1", 1);
    // The marker is set in the service's own environment just around this call, so the record can
    // show whether the client inherited it.
    osko::Utils::startKapo(exe.string(), "192.168.1.5", kHostileName, -1, true);
    ::unsetenv("SERVICE_ONLY_MARKER");

    const auto rec = record();
    // The install path has a blank in "Program Files". Cut at that blank it would name the decoy
    // file "Program", and the record would show that path here.
    EXPECT_EQ(rec["exe"], exe.string());
    EXPECT_EQ(rec["argv"].get<Args>(), (Args{exe.string(), "--h=192.168.1.5", "--n=" + kHostileName, "--seq=-1", "--usb"}));
    EXPECT_EQ(rec["env"]["USERNAME"], "alice");
    // The folder is alice's, which shows that her environment block was used and not the service's
    // variables.
    EXPECT_EQ(rec["env"]["APPDATA"], (tp.stateDir() / "users/alice/AppData/Roaming").string());
    EXPECT_FALSE(rec["env"].contains("SERVICE_ONLY_MARKER"));
    // The working folder, unlike the environment, is that of the starting process.
    EXPECT_EQ(rec["cwd"], fs::current_path().string());

    int pid = 0;
    EXPECT_TRUE(running("kapo.exe", exe, pid));
    // The pid found by name and path must be the one the program reported about itself, so the
    // match is this process and not a namesake.
    EXPECT_EQ(pid, rec["pid"].get<int>());
    const auto entry = listed(rec["pid"].get<int>());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->exeName, "kapo.exe");
    // The user token is needed only for the start and must be closed by the time startKapo
    // returns, although the client is still running.
    EXPECT_EQ(sim.openTokenCount(), 0u);
}

TEST_F(UserSession, IsRunningWhileTheClientRunsAndNotOnceItEnded) {
    // The test's own pid in the name keeps a kapo.exe from elsewhere from matching, which the
    // first check relies on when it expects no hit.
    const std::string name = "kapo-" + std::to_string(::getpid()) + ".exe";
    const fs::path client = installDir / name;
    fs::copy_file(ARGV_RECORDER_PATH, client);
    int pid = 0;
    EXPECT_FALSE(running(name, client, pid));
    osko::Utils::startKapo(client.string(), "127.0.0.1", "USB", -1, true);
    const int recorded = record()["pid"].get<int>();

    ASSERT_TRUE(running(name, client, pid));
    EXPECT_EQ(pid, recorded);
    // A second variable takes the results of the later lookups, so that pid keeps the client's
    // number for the /proc check at the end.
    int other = 0;
    // Names are compared with case: "Kapo-..." does not find "kapo-...".
    EXPECT_FALSE(running("K" + name.substr(1), client, other));
    // Cutting the last four characters removes ".exe", and the name without its extension must not
    // match either.
    EXPECT_FALSE(running(name.substr(0, name.size() - 4), client, other));

    letGo();
    // Nobody waits for the client, yet once it ends it is gone, not even a zombie.
    EXPECT_TRUE(waitUntil([&] { return !running(name, client, other); }, 30s));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 30s));
}

TEST_F(UserSession, ThePcSuitesLineIsLoggedAndStarted) {
    const fs::path suite = installDir / "tarnbox.exe";
    fs::copy_file(ARGV_RECORDER_PATH, suite);
    osko::Utils::startTarnbox(suite.string(), "127.0.0.1", "USB", -1, "", "", true, false, "");
    const auto rec = record();
    // The program receives --n=USB without the quotes that the logged line below still shows,
    // since they are taken off when the line is split.
    EXPECT_EQ(rec["argv"].get<Args>(),
              (Args{suite.string(), "--h=127.0.0.1", "--n=USB", "--seq=-1", "--m=", "--i=", "--a=false", "--account=",
                    "--usb"}));
    EXPECT_TRUE(tp.debugOutput().contains("cmdline is " + suite.string() +
                                          R"( --h=127.0.0.1 --n="USB" --seq=-1 --m= --i= --a=false --account= --usb!)"));
    letGo();
}

TEST_F(UserSession, WaitsForTheExitCodeOfALineFoundByTheSystemsRule) {
    // Overrides the hold from SetUp. The call below waits for the program to end, and nothing
    // writes the release file before it returns.
    sim.setUserEnvironment("alice", "ARGV_RECORDER_HOLD", "");
    sim.setUserEnvironment("alice", "ARGV_RECORDER_EXIT", "3");
    // No program given: the unquoted head with its blank is resolved from the line.
    std::uint32_t exitCode = 0;
    // Windows resolves an unquoted head by trying the text up to each blank in turn. Here
    // "Program" does not exist, so the search goes on to the full path of kapo.exe, and the rest
    // becomes the arguments "a b" and c.
    ASSERT_TRUE(osko::Utils::StartProcessAsCurrentUser(wide(exe.string() + R"( "a b" c)"), true, exitCode));
    EXPECT_EQ(exitCode, 3u);
    EXPECT_EQ(record()["argv"].get<Args>(), (Args{exe.string(), "a b", "c"}));
}

TEST_F(UserSession, AWaitThatRunsOutReportsStillActive) {
    std::uint32_t exitCode = 0;
    // The program is still held, so the 20 ms limit passes first. The start itself succeeded,
    // hence true, and the exit code says that the program has not ended.
    ASSERT_TRUE(osko::Utils::StartProcessAsCurrentUser(wide(exe.string()), true, exitCode, exe.string(), 20ms));
    EXPECT_EQ(exitCode, platform::kStillActive);
    EXPECT_TRUE(tp.debugOutput().contains("still runs after 20 ms"));
    letGo();
}

TEST_F(UserSession, FailuresAnswerFalseWithTheirLogLine) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string line;
        std::string expectedLog;
    };
    const std::string good = exe.string();
    // Each case arms one failure and names the log line it must produce. When the session list
    // fails, two lines appear: the list's own error 1234, checked after the loop, and error 87
    // from the token step that follows. In the last case the line has no program, so its first
    // word "1" is taken for one and not found.
    const std::vector<Case> cases = {
        {"nobody logged on", [&] { sim.logOff(1); }, good, "GetSessionUserToken Error 1008"},
        {"no session list",
         [&] { sim.failNext(SessionCall::Enumerate, 1234); },
         good,
         "GetSessionUserToken Error 87"},
        {"duplicate refused", [&] { sim.failNext(SessionCall::DuplicateToken, 5); }, good, "GetSessionUserToken Error 5"},
        {"no environment", [&] { sim.failNext(SessionCall::Environment, 8); }, good, "CreateEnvironmentBlock Error: 8 "},
        {"start refused", [&] { sim.failNext(SessionCall::ProcessStart, 5); }, good, "CreateProcessAsUser Error: 5 "},
        {"no such program", [] {}, (tp.stateDir() / "missing dir" / "kapo.exe").string(), "CreateProcessAsUser Error: 2 "},
        {"bare argument", [] {}, "1 \"Phone A\" 1a2b", "CreateProcessAsUser Error: 2 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Logs alice on again, as the first case logs her off. Clearing the failures keeps one
        // armed for an earlier case from reaching the next.
        sim.configure(tp.stateDir(), "alice");
        sim.clearFailures();
        c.arrange();
        // A value that no case produces, to show that a failed start leaves the caller's exit code
        // alone.
        std::uint32_t exitCode = 42;
        EXPECT_FALSE(osko::Utils::StartProcessAsCurrentUser(wide(c.line), true, exitCode));
        EXPECT_EQ(exitCode, 42u);
        EXPECT_TRUE(tp.debugOutput().contains(c.expectedLog));
        // Holds for failures after the token was obtained too, such as a refused start, so every
        // early exit has to close it.
        EXPECT_EQ(sim.openTokenCount(), 0u);
    }
    EXPECT_TRUE(tp.debugOutput().contains("WTSEnumerateSessions  1234"));
    EXPECT_FALSE(fs::exists(out));  // nothing ran
}

TEST_F(UserSession, TheTokenIsThatOfTheFirstActiveSessionElseTheLastListed) {
    std::uint32_t error = 0;
    auto userOf = [&](const platform::UserToken& t) {
        std::string name;
        EXPECT_TRUE(tp.platform().sessions.tokenUserName(t, name, error));
        return name;
    };
    using S = platform::SessionState;
    // Two sessions are active, and the order of the list decides: alice's comes before carol's.
    // Bob's is listed earlier but is disconnected.
    sim.setSessions({{0, "Services", S::Disconnected, "", false},
                     {2, "RDP-Tcp#0", S::Disconnected, "bob", false},
                     {1, "Console", S::Active, "alice", true},
                     {3, "RDP-Tcp#1", S::Active, "carol", false}},
                    1);
    // One state query fails. The search must log it and go on to the remaining sessions instead of
    // giving up.
    sim.failNext(SessionCall::QueryState, 5);
    platform::UserToken token;
    ASSERT_TRUE(osko::Utils::GetSessionUserToken(token));
    EXPECT_EQ(userOf(token), "alice");
    EXPECT_TRUE(tp.debugOutput().contains("WTSQuerySessionInformation noActiveId 0"));
    EXPECT_EQ(sim.openTokenCount(), 1u);  // only the caller's

    // No session is active now, so the last one listed is taken, which is bob's.
    sim.setSessions({{0, "Services", S::Disconnected, "", false},
                     {1, "Console", S::Connected, "", false},
                     {2, "RDP-Tcp#0", S::Disconnected, "bob", false}},
                    1);
    // The token still holds alice's handle here. The count of 0 after the single close at the end
    // shows that this call released it.
    ASSERT_TRUE(osko::Utils::GetSessionUserToken(token));
    EXPECT_EQ(userOf(token), "bob");

    // The same sessions with the console last. It has no user, and the call fails without falling
    // back to bob's session listed before it.
    sim.setSessions({{0, "Services", S::Disconnected, "", false}, {2, "RDP-Tcp#0", S::Disconnected, "bob", false},
                     {1, "Console", S::Connected, "", false}},
                    1);
    EXPECT_FALSE(osko::Utils::GetSessionUserToken(token));
    EXPECT_EQ(osko::Utils::lastError(), platform::winerr::kNoToken);
    token.close();
    EXPECT_EQ(sim.openTokenCount(), 0u);
}

// Once true, the answer stays true for the life of the process; each test starts without one.
TEST_F(UserSession, AServiceUnderAUserProfileUsesItsOwnFolders) {
    sim.setServiceUser("svc");
    EXPECT_FALSE(osko::Utils::isSystemAccount());
    std::string path;
    ASSERT_TRUE(osko::Utils::SHGetSpecialFolderPathWrapper(path, platform::folderid::kAppData, true));
    // Alice is logged on as well, but a service running under a user profile gets the folder of
    // its own user.
    EXPECT_EQ(path, (tp.stateDir() / "users/svc/AppData/Roaming").string());
    EXPECT_TRUE(tp.debugOutput().contains("IsSystemPrivilegeImp false"));
}

TEST_F(UserSession, AServiceUnderTheSystemProfileUsesTheConsoleUsersFolders) {
    // Asked while the service still has the system profile, which makes the answer true and fixes
    // it for the rest of the test.
    EXPECT_TRUE(osko::Utils::isSystemAccount());
    std::string path;
    ASSERT_TRUE(osko::Utils::SHGetSpecialFolderPathWrapper(path, platform::folderid::kAppData, false));
    EXPECT_EQ(path, (tp.stateDir() / "users/alice/AppData/Roaming").string());
    EXPECT_TRUE(tp.debugOutput().contains("IsSystemPrivilegeImp true " + path));

    // With nobody logged on there is no user to impersonate, and the call fails instead of giving
    // a folder of the system profile.
    sim.logOff(1);
    EXPECT_FALSE(osko::Utils::SHGetSpecialFolderPathWrapper(path, platform::folderid::kAppData, false));
    EXPECT_TRUE(tp.debugOutput().contains("ImpersonateLoggedOnUserWrapper false"));
    // Cached: the answer no longer depends on the profile.
    sim.setServiceUser("svc");
    EXPECT_TRUE(osko::Utils::isSystemAccount());
    EXPECT_EQ(sim.openTokenCount(), 0u);
}

TEST_F(UserSession, AProcessListThatCannotBeReadIsLogged) {
    struct NoProcessList : platform::IProcesses {
        // Selects the failure that snapshot shows: false means the list cannot be read, true means
        // it is read but has no entries.
        bool empty = false;
        std::shared_ptr<platform::IChildProcess> start(const platform::ProcessStart&, std::uint32_t& e) override {
            e = 1;
            return nullptr;
        }
        bool snapshot(std::vector<platform::ProcessEntry>& out, std::uint32_t& e) override {
            out.clear();
            e = 13;
            return empty;
        }
        bool terminateTree(std::uint32_t, std::uint32_t& e) override {
            e = 13;
            return false;
        }
    };
    // Declared before the platform that is given it, so that it is destroyed after that platform.
    NoProcessList fake;
    platform::testing::TestPlatform local([&](platform::PlatformHost& h) { h.useProcesses(fake); });
    // A value no process can have, to show that a failed lookup leaves the caller's pid untouched.
    int pid = -7;
    EXPECT_FALSE(osko::ApplicationRuningMonitor::isAppRunning("kapo.exe", pid));
    EXPECT_EQ(pid, -7);
    // The text stops before the line number, so the check survives edits that move the logging
    // code.
    EXPECT_TRUE(local.debugOutput().contains(
        "[ConntctionModule][ApplicationRuningMonitor.cpp:") );
    EXPECT_TRUE(local.debugOutput().contains(
        "[osko::ApplicationRuningMonitor::isAppRunning] check application running failed during CreateToolhelp32Snapshot!\n"));
    // The same platform now reports success with an empty list, which must be logged as a
    // different failure from an unreadable one.
    fake.empty = true;
    EXPECT_FALSE(osko::ApplicationRuningMonitor::isAppRunning("kapo.exe", pid));
    EXPECT_TRUE(local.debugOutput().contains(
        "[osko::ApplicationRuningMonitor::isAppRunning]:check application running failed during Process32FirstW!"));
}
