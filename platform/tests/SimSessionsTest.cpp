#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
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

    void SetUp() override { sim.configure(tp.stateDir(), "alice"); }

    std::map<std::string, std::string> envOf(const UserToken& token) {
        std::vector<std::string> block;
        std::uint32_t error = 0;
        EXPECT_TRUE(sessions.createEnvironmentBlock(token, block, error));
        std::map<std::string, std::string> out;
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
    EXPECT_EQ(sessions.activeConsoleSessionId(), 1u);

    UserToken token;
    ASSERT_TRUE(sessions.queryUserToken(1, token, error));
    std::string user;
    ASSERT_TRUE(sessions.tokenUserName(token, user, error));
    EXPECT_EQ(user, "alice");
    EXPECT_TRUE(sessions.checkProcessStart(token, error));

    EXPECT_FALSE(sessions.queryUserToken(0, token, error));
    EXPECT_EQ(error, winerr::kNoToken);
    EXPECT_FALSE(sessions.queryUserToken(kNoSession, token, error));
    EXPECT_EQ(error, winerr::kInvalidParameter);
}

TEST_F(Sessions, TokensAreCountedDuplicatedAndClosed) {
    std::uint32_t error = 0;
    {
        UserToken token;
        ASSERT_TRUE(sessions.queryUserToken(1, token, error));
        UserToken primary;
        ASSERT_TRUE(sessions.duplicateToken(token, TokenKind::Primary, primary, error));
        EXPECT_NE(primary.get(), token.get());
        EXPECT_EQ(sim.openTokenCount(), 2u);
        EXPECT_TRUE(token.close());
        EXPECT_FALSE(token.close());
        EXPECT_EQ(sim.openTokenCount(), 1u);
        // A closed handle is no token.
        UserToken stale(sessions, 0x100);
        EXPECT_FALSE(sessions.duplicateToken(stale, TokenKind::Primary, primary, error));
        EXPECT_EQ(error, winerr::kInvalidHandle);
        stale = UserToken();
        EXPECT_EQ(sim.openTokenCount(), 1u);

        UserToken impersonation;
        ASSERT_TRUE(sessions.duplicateToken(primary, TokenKind::Impersonation, impersonation, error));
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
    EXPECT_EQ(state, SessionState::Active);
    EXPECT_TRUE(sessions.checkProcessStart(token, error));

    sim.logOff(1);
    ASSERT_TRUE(sessions.querySessionState(1, state, error));
    EXPECT_EQ(state, SessionState::Connected);
    EXPECT_FALSE(sessions.checkProcessStart(token, error));
    EXPECT_EQ(error, winerr::kNoSuchLogonSession);
    UserToken none;
    EXPECT_FALSE(sessions.queryUserToken(1, none, error));
    EXPECT_EQ(error, winerr::kNoToken);

    sim.logOn(1, "bob");
    ASSERT_TRUE(sessions.queryUserToken(1, none, error));
    EXPECT_FALSE(sessions.checkProcessStart(token, error));  // alice's token stays dead
    EXPECT_TRUE(sessions.checkProcessStart(none, error));
}

TEST_F(Sessions, InjectedFailuresCountDown) {
    std::uint32_t error = 0;
    std::vector<SessionInfo> list;
    sim.failNext(SessionCall::Enumerate, 1234, 2);
    EXPECT_FALSE(sessions.enumerateSessions(list, error));
    EXPECT_EQ(error, 1234u);
    EXPECT_FALSE(sessions.enumerateSessions(list, error));
    EXPECT_TRUE(sessions.enumerateSessions(list, error));

    UserToken token;
    sim.failNext(SessionCall::QueryUserToken, winerr::kAccessDenied, -1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sessions.queryUserToken(1, token, error));
    sim.clearFailures();
    EXPECT_TRUE(sessions.queryUserToken(1, token, error));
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
    EXPECT_EQ(env.count("SERVICE_ONLY_MARKER"), 0u);
    ::unsetenv("HARBO_PORT_COMMAND");
    ::unsetenv("SERVICE_ONLY_MARKER");

    fs::path folder;
    ASSERT_TRUE(sessions.userFolder(token, folderid::kAppData, false, folder, error));
    EXPECT_EQ(folder, profile / "AppData" / "Roaming");
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_TRUE(sessions.userFolder(token, folderid::kLocalAppData | folderid::kFlagCreate, true, folder, error));
    EXPECT_EQ(folder, profile / "AppData" / "Local");
    EXPECT_FALSE(sessions.userFolder(token, 0x7f, true, folder, error));
    EXPECT_EQ(error, winerr::kInvalidParameter);

    // The service's own profile: the system account's, or a user's.
    ASSERT_TRUE(sessions.ownFolder(folderid::kAppData, true, folder, error));
    EXPECT_EQ(folder, tp.stateDir() / "Windows/System32/config/systemprofile/AppData/Roaming");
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
        if (std::this_thread::get_id() == caller) onCaller = true;
        std::lock_guard lock(m);
        seen.emplace_back(c.kind, c.sessionId);
    });
    sim.lock(1);
    sim.unlock(1);
    sim.logOff(1);
    sim.logOn(2, "bob");
    sim.setConsoleSession(2);
    ASSERT_TRUE(tp.host().simWorld().drain());
    sessions.removeChangeListener(id);
    sim.lock(2);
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
