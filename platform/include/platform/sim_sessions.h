#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sessions.h"

namespace platform::sim {

class SimWorld;

struct SimSession {
    std::uint32_t id = 0;
    std::string name;  // "Services", "Console", "RDP-Tcp#1" ...
    SessionState state = SessionState::Disconnected;
    std::string userName;  // empty: nobody logged on
    bool locked = false;   // a locked session stays active
};

// The calls whose failure a test can inject.
enum class SessionCall {
    Enumerate,
    QueryState,
    QueryUserToken,
    DuplicateToken,
    TokenUserName,
    Environment,
    UserFolder,
    OwnFolder,
    ProcessStart,
};

// The machine's user sessions as a table the test scripts. By default session 0 ("Services",
// disconnected, nobody) and session 1 ("Console", active, the configured user, attached to the
// console), and the service runs as the local system account.
//
// A user's profile lives under <state folder>/users/<name>/ (AppData/Roaming, AppData/Local,
// Desktop, Documents), the system account's under <state folder>/Windows/System32/config/
// systemprofile/; the folders are made on first use. Token handles are counted, so a test sees
// a handle that was never closed. Change notifications arrive on the world's thread.
class SimSessions final : public ISessions {
public:
    explicit SimSessions(SimWorld& world);
    ~SimSessions() override;

    // Where profiles live and who is logged on at the console by default (PlatformHost calls it).
    void configure(const std::filesystem::path& stateDir, const std::string& consoleUser);

    // ---- scripting ----
    void setSessions(std::vector<SimSession> sessions, std::uint32_t consoleSessionId);
    std::vector<SimSession> sessions() const;
    // The user logs on in the session, which becomes active (notifies Logon).
    void logOn(std::uint32_t sessionId, const std::string& user);
    // The user logs off; the console session goes back to the logon screen (Connected), others
    // to Disconnected; that user's tokens no longer start programs (notifies Logoff).
    void logOff(std::uint32_t sessionId);
    void lock(std::uint32_t sessionId);
    void unlock(std::uint32_t sessionId);
    // Another session at the console (notifies ConsoleDisconnect and ConsoleConnect).
    void setConsoleSession(std::uint32_t sessionId);
    // The account the service runs under: nullopt for the local system account, else a user.
    void setServiceUser(std::optional<std::string> user);
    // Which account of this machine a user's programs run under: by default the account of the
    // same name; `fallback` (when set) stands for every user without an account of their own
    // here (test machines have no "alice"); setMachineAccount names one user's account.
    void setMachineAccount(const std::string& user, const std::string& account);
    void setFallbackMachineAccount(std::optional<std::string> account);
    // Where the machine keeps its accounts' runtime folders, one named by each account's uid
    // (/run/user). A user's environment block names the folder of the account the user's programs
    // run as, when that account owns it (no link, no other account may write in it); else, when
    // they run as this process's own account, this process's XDG_RUNTIME_DIR on the same terms;
    // else none. Never another account's folder.
    void setRuntimeRoot(const std::filesystem::path& root);
    // An extra entry of the user's environment block (replaces one of the same name).
    void setUserEnvironment(const std::string& user, const std::string& name, const std::string& value);
    // The next `times` calls of that kind fail with `error` (times < 0: until clearFailures).
    void failNext(SessionCall call, std::uint32_t error, int times = 1);
    void clearFailures();
    std::size_t openTokenCount() const;
    // As at a machine's start before the session manager answered: nobody is seen logged on, and
    // sessionsKnown() waits (at most `longest`, as a session manager's start has a bound), until
    // answerSessions(). waitingForSessions(): callers in that wait now (a wait of no time counts not).
    void withholdSessions(std::chrono::milliseconds longest = std::chrono::hours(1));
    void answerSessions();
    int waitingForSessions() const;
    std::filesystem::path profileDir(const std::string& user) const;

    // ---- ISessions ----
    bool enumerateSessions(std::vector<SessionInfo>& out, std::uint32_t& error) override;
    bool querySessionState(std::uint32_t sessionId, SessionState& state, std::uint32_t& error) override;
    std::uint32_t activeConsoleSessionId() override;
    bool queryUserToken(std::uint32_t sessionId, UserToken& out, std::uint32_t& error) override;
    bool duplicateToken(const UserToken& source, TokenKind kind, UserToken& out, std::uint32_t& error) override;
    bool closeToken(TokenHandle handle) override;
    bool tokenUserName(const UserToken& token, std::string& out, std::uint32_t& error) override;
    bool tokenAccountName(const UserToken& token, std::string& out, std::uint32_t& error) override;
    bool createEnvironmentBlock(const UserToken& token, std::vector<std::string>& out, std::uint32_t& error) override;
    bool userFolder(const UserToken& token, int folderId, bool create, std::filesystem::path& out,
                    std::uint32_t& error) override;
    bool ownFolder(int folderId, bool create, std::filesystem::path& out, std::uint32_t& error) override;
    bool checkProcessStart(const UserToken& token, std::uint32_t& error) override;
    bool sessionsKnown(std::chrono::milliseconds wait) override;
    int addChangeListener(std::function<void(const SessionChange&)> listener) override;
    void removeChangeListener(int id) override;

private:
    struct Token {
        std::string user;
        std::uint32_t sessionId = kNoSession;
        TokenKind kind = TokenKind::Primary;
    };
    struct Failure {
        std::uint32_t error = 0;
        int times = 0;
    };

    bool injectedLocked(SessionCall call, std::uint32_t& error);
    SimSession* findLocked(std::uint32_t id);
    // Which account of this machine the token's user is (tokenAccountName).
    std::string accountNameLocked(const Token& token) const;
    // The runtime folder the token's user's programs are given (setRuntimeRoot).
    std::optional<std::filesystem::path> runtimeFolderLocked(const Token& token) const;
    const Token* tokenLocked(TokenHandle h) const;
    // owner: the user whose profile it is (its new folders become theirs), empty for the system's.
    bool folderUnder(const std::filesystem::path& profile, int folderId, std::filesystem::path& out,
                     std::uint32_t& error, const std::string& owner) const;
    void notify(SessionChangeKind kind, std::uint32_t sessionId);

    SimWorld& world_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    bool withheld_ = false;
    std::chrono::milliseconds longestWait_{0};
    int waiting_ = 0;
    std::filesystem::path stateDir_;
    std::vector<SimSession> sessions_;
    std::uint32_t consoleSession_ = kNoSession;
    std::optional<std::string> serviceUser_;
    std::map<std::string, std::map<std::string, std::string>> userEnv_;
    std::map<std::string, std::string> machineAccounts_;
    std::optional<std::string> fallbackAccount_;
    std::filesystem::path runtimeRoot_ = "/run/user";
    std::map<SessionCall, Failure> failures_;
    std::map<TokenHandle, Token> tokens_;
    TokenHandle nextHandle_ = 0x100;
    std::map<int, std::shared_ptr<std::function<void(const SessionChange&)>>> listeners_;
    int nextListener_ = 1;
};

}  // namespace platform::sim
