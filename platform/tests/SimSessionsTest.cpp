/*
 * Tests simulated Windows logon sessions on a POSIX system: who is logged on, the tokens a service
 * obtains for them, and the environment and folders those tokens lead to. The sessions interface
 * is what a service calls, while sim logs users on and off, injects failures and counts open
 * tokens. A token belongs to one logon, so it stops working at log-off even if its session goes
 * on. Session changes reach listeners on the simulated world's thread. The environment tests
 * change this process's own variables and put them back or unset them afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "TestPlatform.h"
#include "platform/sim_sessions.h"

using namespace platform;
using platform::sim::SessionCall;
using platform::sim::SimSessions;
using platform::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

struct Sessions : ::testing::Test {
    platform::testing::TestPlatform tp;
    SimSessions& sim = tp.host().simWorld().sessions();
    ISessions& sessions = tp.platform().sessions;

    // Runs before each test and gives the sessions a state folder and the user "alice", whom the
    // tests then find logged on in session 1.
    void SetUp() override { sim.configure(tp.stateDir(), "alice"); }

    std::map<std::string, std::string> envOf(const UserToken& token) {
        std::vector<std::string> block;
        std::uint32_t error = 0;
        EXPECT_TRUE(sessions.createEnvironmentBlock(token, block, error));
        std::map<std::string, std::string> out;
        // Cuts each entry at its first '=', so "EXTRA=x y" becomes EXTRA with the value "x y", and
        // a value may itself contain '='. If a name occurs twice, the later entry wins.
        for (const auto& e : block) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
        return out;
    }
};

}  // namespace

TEST_F(Sessions, TheConsoleUserIsLoggedOnByDefault) {
    std::vector<SessionInfo> list;
    std::uint32_t error = 0;
    ASSERT_TRUE(sessions.enumerateSessions(list, error));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 0u);
    EXPECT_EQ(list[0].state, SessionState::Disconnected);
    EXPECT_EQ(list[1].id, 1u);
    EXPECT_EQ(list[1].state, SessionState::Active);
    // The console is session 1. Session 0 is listed as well but has no user, which the token query
    // below shows.
    EXPECT_EQ(sessions.activeConsoleSessionId(), 1u);

    UserToken token;
    ASSERT_TRUE(sessions.queryUserToken(1, token, error));
    std::string user;
    ASSERT_TRUE(sessions.tokenUserName(token, user, error));
    EXPECT_EQ(user, "alice");
    EXPECT_TRUE(sessions.checkProcessStart(token, error));

    // Session 0 exists without a user and answers kNoToken; an id that is no session at all is an
    // invalid parameter. Callers can tell the two apart by the error.
    EXPECT_FALSE(sessions.queryUserToken(0, token, error));
    EXPECT_EQ(error, winerr::kNoToken);
    EXPECT_FALSE(sessions.queryUserToken(kNoSession, token, error));
    EXPECT_EQ(error, winerr::kInvalidParameter);
}

TEST_F(Sessions, TokensAreCountedDuplicatedAndClosed) {
    std::uint32_t error = 0;
    {
        // The block makes the destructors close what is still open, which the count of 0 after it
        // checks.
        UserToken token;
        ASSERT_TRUE(sessions.queryUserToken(1, token, error));
        UserToken primary;
        ASSERT_TRUE(sessions.duplicateToken(token, TokenKind::Primary, primary, error));
        // A duplicate is a handle of its own: both count as open, and closing the original leaves
        // the copy usable.
        EXPECT_NE(primary.get(), token.get());
        EXPECT_EQ(sim.openTokenCount(), 2u);
        EXPECT_TRUE(token.close());
        // The first close gave the handle up, so the second has nothing to close and the count
        // drops by one, not two.
        EXPECT_FALSE(token.close());
        EXPECT_EQ(sim.openTokenCount(), 1u);
        // A closed handle is no token.
        UserToken stale(sessions, 0x100);
        EXPECT_FALSE(sessions.duplicateToken(stale, TokenKind::Primary, primary, error));
        EXPECT_EQ(error, winerr::kInvalidHandle);
        // Assigning an empty token makes stale let go of its handle. That handle was not open, so
        // the count stays at the one token held by primary.
        stale = UserToken();
        EXPECT_EQ(sim.openTokenCount(), 1u);

        UserToken impersonation;
        ASSERT_TRUE(sessions.duplicateToken(primary, TokenKind::Impersonation, impersonation, error));
        // The kind matters for starting a process: this copy of a working primary token is turned
        // down.
        EXPECT_FALSE(sessions.checkProcessStart(impersonation, error));
    }
    EXPECT_EQ(sim.openTokenCount(), 0u);
}

TEST_F(Sessions, LogOffEndsTheUsersTokensAndLockKeepsThem) {
    std::uint32_t error = 0;
    UserToken token;
    ASSERT_TRUE(sessions.queryUserToken(1, token, error));
    sim.lock(1);
    SessionState state;
    ASSERT_TRUE(sessions.querySessionState(1, state, error));
    // A locked session still reports Active, so the state does not reveal the lock; a change
    // listener hears of it.
    EXPECT_EQ(state, SessionState::Active);
    EXPECT_TRUE(sessions.checkProcessStart(token, error));

    sim.logOff(1);
    ASSERT_TRUE(sessions.querySessionState(1, state, error));
    // Logging off leaves the session in place, connected but without a user.
    EXPECT_EQ(state, SessionState::Connected);
    EXPECT_FALSE(sessions.checkProcessStart(token, error));
    // The handle is still open, so the error is not kInvalidHandle: what ended is the logon behind
    // it.
    EXPECT_EQ(error, winerr::kNoSuchLogonSession);
    UserToken none;
    EXPECT_FALSE(sessions.queryUserToken(1, none, error));
    EXPECT_EQ(error, winerr::kNoToken);

    // Bob logs on in the very session alice used. Her token does not come back to life, which
    // shows that it is tied to the logon and not to the session's number.
    sim.logOn(1, "bob");
    ASSERT_TRUE(sessions.queryUserToken(1, none, error));
    EXPECT_FALSE(sessions.checkProcessStart(token, error));  // alice's token stays dead
    EXPECT_TRUE(sessions.checkProcessStart(none, error));
}

TEST_F(Sessions, InjectedFailuresCountDown) {
    std::uint32_t error = 0;
    std::vector<SessionInfo> list;
    // The last argument is how many calls fail: two are refused with 1234 and the third succeeds.
    sim.failNext(SessionCall::Enumerate, 1234, 2);
    EXPECT_FALSE(sessions.enumerateSessions(list, error));
    EXPECT_EQ(error, 1234u);
    EXPECT_FALSE(sessions.enumerateSessions(list, error));
    EXPECT_TRUE(sessions.enumerateSessions(list, error));

    UserToken token;
    // A count of -1 does not run out; the calls fail until clearFailures.
    sim.failNext(SessionCall::QueryUserToken, winerr::kAccessDenied, -1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sessions.queryUserToken(1, token, error));
    sim.clearFailures();
    EXPECT_TRUE(sessions.queryUserToken(1, token, error));
    // The refused queries opened no tokens, so just the last one counts.
    EXPECT_EQ(sim.openTokenCount(), 1u);
}

TEST_F(Sessions, TheUsersEnvironmentAndFoldersLieUnderTheStateFolder) {
    ::setenv("HARBO_PORT_COMMAND", "40001", 1);
    ::setenv("SERVICE_ONLY_MARKER", "1", 1);
    sim.setUserEnvironment("alice", "EXTRA", "x y");
    std::uint32_t error = 0;
    UserToken token;
    ASSERT_TRUE(sessions.queryUserToken(1, token, error));
    const auto env = envOf(token);
    const fs::path profile = tp.stateDir() / "users" / "alice";
    EXPECT_EQ(env.at("USERNAME"), "alice");
    EXPECT_EQ(env.at("HARBO_USER"), "alice");
    EXPECT_EQ(env.at("HARBO_STATE_DIR"), tp.stateDir().string());
    EXPECT_EQ(env.at("HARBO_PORT_COMMAND"), "40001");
    EXPECT_EQ(env.at("APPDATA"), (profile / "AppData" / "Roaming").string());
    EXPECT_EQ(env.at("HOME"), profile.string());
    EXPECT_EQ(env.at("EXTRA"), "x y");
    // Both variables were set in this process, but the user's block takes over just the port and
    // not whatever else the service happens to have.
    EXPECT_EQ(env.count("SERVICE_ONLY_MARKER"), 0u);
    ::unsetenv("HARBO_PORT_COMMAND");
    ::unsetenv("SERVICE_ONLY_MARKER");

    fs::path folder;
    ASSERT_TRUE(sessions.userFolder(token, folderid::kAppData, false, folder, error));
    EXPECT_EQ(folder, profile / "AppData" / "Roaming");
    EXPECT_TRUE(fs::is_directory(folder));
    // The create flag shares one argument with the folder id and does not change which folder is
    // chosen.
    ASSERT_TRUE(sessions.userFolder(token, folderid::kLocalAppData | folderid::kFlagCreate, true, folder, error));
    EXPECT_EQ(folder, profile / "AppData" / "Local");
    // An id that matches no known folder is refused instead of mapped to some default.
    EXPECT_FALSE(sessions.userFolder(token, 0x7f, true, folder, error));
    EXPECT_EQ(error, winerr::kInvalidParameter);

    // The service's own profile: the system account's, or a user's.
    ASSERT_TRUE(sessions.ownFolder(folderid::kAppData, true, folder, error));
    EXPECT_EQ(folder, tp.stateDir() / "Windows/System32/config/systemprofile/AppData/Roaming");
    // From here the service counts as running under a user's account, so the same call leads to
    // that user's profile instead of the system one.
    sim.setServiceUser("svc");
    ASSERT_TRUE(sessions.ownFolder(folderid::kAppData, true, folder, error));
    EXPECT_EQ(folder, tp.stateDir() / "users" / "svc" / "AppData" / "Roaming");
}

TEST_F(Sessions, ChangesArriveOnTheWorldsThread) {
    std::mutex m;
    std::vector<std::pair<SessionChangeKind, std::uint32_t>> seen;
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    const int id = sessions.addChangeListener([&](const SessionChange& c) {
        // Noted in a flag and checked at the end.
        if (std::this_thread::get_id() == caller) onCaller = true;
        std::lock_guard lock(m);
        seen.emplace_back(c.kind, c.sessionId);
    });
    sim.lock(1);
    sim.unlock(1);
    sim.logOff(1);
    sim.logOn(2, "bob");
    // One call, two changes: the old console session 1 is disconnected and session 2 connected, in
    // that order. The five calls therefore give six entries.
    sim.setConsoleSession(2);
    // Changes are delivered later, so those made so far have to arrive before the listener is
    // removed.
    ASSERT_TRUE(tp.host().simWorld().drain());
    sessions.removeChangeListener(id);
    sim.lock(2);
    // A change wrongly delivered after the removal would have arrived by now and would show up in
    // the comparison.
    ASSERT_TRUE(tp.host().simWorld().drain());

    std::lock_guard lock(m);
    const std::vector<std::pair<SessionChangeKind, std::uint32_t>> expected = {
        {SessionChangeKind::Lock, 1},   {SessionChangeKind::Unlock, 1},
        {SessionChangeKind::Logoff, 1}, {SessionChangeKind::Logon, 2},
        {SessionChangeKind::ConsoleDisconnect, 1}, {SessionChangeKind::ConsoleConnect, 2},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(onCaller);
}

TEST_F(Sessions, TheUsersRuntimeFolderIsTheAccountsOwnAsLogindGivesIt) {
    // This process's own runtime folder, put back after the test.
    struct SavedRuntimeDir {
        // An optional keeps a variable that was not set apart from one that was set to nothing.
        std::optional<std::string> saved;
        SavedRuntimeDir() {
            if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
        }
        // Runs on an early return too, so a failed assertion does not leave a changed variable to
        // later tests.
        ~SavedRuntimeDir() {
            if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
            else ::unsetenv("XDG_RUNTIME_DIR");
        }
    } savedRuntimeDir;
    platform::testing::TempDir dir;
    // Folders under the runtime root are named after the numeric user id, so the expected path
    // depends on the account running the test.
    const std::string uid = std::to_string(::geteuid());
    const fs::path withFolder = dir.path() / "with" / uid;
    const fs::path demoFolder = dir.path() / "demo";
    const fs::path openFolder = dir.path() / "open";
    const fs::path linked = dir.path() / "linked";
    fs::create_directories(withFolder);
    fs::create_directories(demoFolder);
    fs::create_directories(openFolder);
    // Write access for others is what makes this folder unfit to be handed out.
    fs::permissions(openFolder, fs::perms::others_write, fs::perm_options::add);
    fs::create_directories(linked);
    // The link's target is a folder that is accepted elsewhere in this test, so the link itself
    // has to be the reason for the refusal.
    fs::create_directory_symlink(demoFolder, linked / uid);
    fs::create_directories(dir.path() / "without");
    // A folder of another account's: one made here for nobody when this test may give it away,
    // else the root folder, root's.
    fs::path foreign = "/";
    // Giving a folder to another account takes root's rights. Any other account can use "/", which
    // does not belong to it.
    if (::geteuid() == 0) {
        foreign = dir.path() / "nobody's";
        fs::create_directories(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    // The account's own folder under the root comes first, then the one this process was given.
    // The latter has to be an absolute path, belong to the account and not be writable by others.
    // If neither qualifies, the variable is left out of the block altogether.
    const struct {
        const char* what;
        fs::path root;
        std::optional<fs::path> demos;  // this process's XDG_RUNTIME_DIR
        std::optional<fs::path> given;
    } cases[] = {
        {"the account's folder under the runtime root", dir.path() / "with", demoFolder, withFolder},
        {"none there: the demo's own", dir.path() / "without", demoFolder, demoFolder},
        {"none there nor given to the demo", dir.path() / "without", std::nullopt, std::nullopt},
        {"the demo's is another account's", dir.path() / "without", foreign, std::nullopt},
        {"the demo's is open to every account", dir.path() / "without", openFolder, std::nullopt},
        {"the account's is a link", dir.path() / "linked", std::nullopt, std::nullopt},
        {"the demo's is relative", dir.path() / "without", fs::path("demo"), std::nullopt},
    };
    std::uint32_t error = 0;
    UserToken token;
    ASSERT_TRUE(sessions.queryUserToken(1, token, error));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Root and variable are both set anew for each case, so nothing carries over from the one
        // before.
        sim.setRuntimeRoot(c.root);
        if (c.demos) ::setenv("XDG_RUNTIME_DIR", c.demos->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        const auto env = envOf(token);
        if (c.given) {
            // Asks count first because at() throws on a missing name; this way a missing variable
            // reads as "(none)" in the failure message.
            EXPECT_EQ(env.count("XDG_RUNTIME_DIR") ? env.at("XDG_RUNTIME_DIR") : "(none)", c.given->string());
        } else {
            // The message is built just when the check fails, which is when the variable exists,
            // so at() finds it.
            EXPECT_EQ(env.count("XDG_RUNTIME_DIR"), 0u) << env.at("XDG_RUNTIME_DIR");
        }
    }

    // A user whose programs run as another account (root gives them its ids) gets that account's
    // folder, never the folder of the account the demo runs as.
    if (::geteuid() == 0) {
        // From here alice's programs run as another account than this process, so a folder owned
        // by this process no longer suits her.
        sim.setMachineAccount("alice", "nobody");
        const fs::path nobodys = dir.path() / "others" / "65534";
        fs::create_directories(nobodys);
        ::setenv("XDG_RUNTIME_DIR", demoFolder.c_str(), 1);
        sim.setRuntimeRoot(dir.path() / "others");
        // Her folder exists but still belongs to root, so it is not given. Nor is the demo's
        // folder put in its place, although the variable names it.
        EXPECT_EQ(envOf(token).count("XDG_RUNTIME_DIR"), 0u);
        ASSERT_EQ(::chown(nobodys.c_str(), 65534, 65534), 0);
        // After the change of owner the same path is accepted. The index operator yields an empty
        // string for a missing name, so a failure here is reported instead of thrown.
        EXPECT_EQ(envOf(token)["XDG_RUNTIME_DIR"], nobodys.string());
    }
}
