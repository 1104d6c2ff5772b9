#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/safe_files.h"

namespace platform {

// Error codes of the session and token calls, as the system numbers them.
namespace winerr {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kNoToken = 1008;
inline constexpr std::uint32_t kNoSuchLogonSession = 1312;
}  // namespace winerr

// Connection state of a session, in the system's numbering.
enum class SessionState : int {
    Active = 0,
    Connected = 1,
    ConnectQuery = 2,
    Shadow = 3,
    Disconnected = 4,
    Idle = 5,
    Listen = 6,
    Reset = 7,
    Down = 8,
    Init = 9,
};

inline constexpr std::uint32_t kNoSession = 0xFFFFFFFFu;

struct SessionInfo {
    std::uint32_t id = kNoSession;
    std::string name;  // "Services", "Console", ...
    SessionState state = SessionState::Disconnected;
};

// What changed in a session, in the system's numbering of session-change notifications.
enum class SessionChangeKind : int {
    ConsoleConnect = 1,
    ConsoleDisconnect = 2,
    RemoteConnect = 3,
    RemoteDisconnect = 4,
    Logon = 5,
    Logoff = 6,
    Lock = 7,
    Unlock = 8,
};

struct SessionChange {
    SessionChangeKind kind = SessionChangeKind::Logon;
    std::uint32_t sessionId = kNoSession;
};

// Special folders of a user, by the system's folder ids. Bit 0x8000 of an id asks for creation.
namespace folderid {
inline constexpr int kPersonal = 0x05;
inline constexpr int kDesktopDirectory = 0x10;
inline constexpr int kAppData = 0x1a;
inline constexpr int kLocalAppData = 0x1c;
inline constexpr int kProfile = 0x28;
inline constexpr int kFlagCreate = 0x8000;
}  // namespace folderid

enum class TokenKind { Primary, Impersonation };

using TokenHandle = std::uint64_t;  // 0: none

class ISessions;

// One open token handle; closed when the object goes (or by close()). Move-only.
class UserToken {
public:
    UserToken() = default;
    UserToken(ISessions& owner, TokenHandle handle) : owner_(&owner), handle_(handle) {}
    ~UserToken() { close(); }
    UserToken(UserToken&& other) noexcept : owner_(other.owner_), handle_(other.handle_) { other.handle_ = 0; }
    UserToken& operator=(UserToken&& other) noexcept;
    UserToken(const UserToken&) = delete;
    UserToken& operator=(const UserToken&) = delete;

    TokenHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }
    // Closes the handle; false when there was none or the system refused.
    bool close();

private:
    ISessions* owner_ = nullptr;
    TokenHandle handle_ = 0;
};

// A control group of a user's session, for one program's start.
struct SessionGroup {
    SessionGroup() = default;
    SessionGroup(SessionGroup&& other) noexcept;
    SessionGroup& operator=(SessionGroup&& other) noexcept;
    SessionGroup(const SessionGroup&) = delete;
    SessionGroup& operator=(const SessionGroup&) = delete;
    ~SessionGroup();

    int procs = -1;  // the group's "cgroup.procs", open for writing (closed with the object); -1: none
    std::function<void(int error)> refused;  // told when the kernel did not take the program in
};

// The machine's user sessions and user tokens: which session is at the console, who is logged on,
// a token for that user, the user's environment block and special folders. Every call that fails
// reports the system's error code in `error`.
class ISessions {
public:
    virtual ~ISessions() = default;

    // The sessions of this machine, in the system's order.
    virtual bool enumerateSessions(std::vector<SessionInfo>& out, std::uint32_t& error) = 0;
    virtual bool querySessionState(std::uint32_t sessionId, SessionState& state, std::uint32_t& error) = 0;
    // The session attached to the physical console, or kNoSession.
    virtual std::uint32_t activeConsoleSessionId() = 0;

    // The token of the user logged on in a session (fails with kNoToken when nobody is).
    virtual bool queryUserToken(std::uint32_t sessionId, UserToken& out, std::uint32_t& error) = 0;
    // A new handle to the same user, of the given kind.
    virtual bool duplicateToken(const UserToken& source, TokenKind kind, UserToken& out, std::uint32_t& error) = 0;
    // Used by UserToken; false for a handle that is not open.
    virtual bool closeToken(TokenHandle handle) = 0;
    // The name of the token's user (whose registry hive is HKEY_USERS\<name>).
    virtual bool tokenUserName(const UserToken& token, std::string& out, std::uint32_t& error) = 0;
    // The account of this machine that programs started with the token run under.
    virtual bool tokenAccountName(const UserToken& token, std::string& out, std::uint32_t& error) = 0;

    // The user's own environment block ("NAME=value" entries), not inheriting the service's.
    virtual bool createEnvironmentBlock(const UserToken& token, std::vector<std::string>& out,
                                        std::uint32_t& error) = 0;
    // A special folder of the token's user; with create set the folder is made when missing.
    virtual bool userFolder(const UserToken& token, int folderId, bool create, std::filesystem::path& out,
                            std::uint32_t& error) = 0;
    // A special folder of the profile the service itself runs under.
    virtual bool ownFolder(int folderId, bool create, std::filesystem::path& out, std::uint32_t& error) = 0;

    // The checks of a start as the token's user: a live primary token of a user still logged on.
    virtual bool checkProcessStart(const UserToken& token, std::uint32_t& error) = 0;
    // Where a program started as the token's user joins that user's session, so that it ends with
    // the session and not with the service (a restart of the service leaves the user's programs
    // running): the session's control group, which the program enters before it runs anything
    // (ProcessStart::joinGroup). Best effort: where the system has none, the program stays where
    // the service is.
    virtual SessionGroup sessionGroup(const UserToken& /*token*/) { return {}; }

    // Whether the system has said who is logged on since the start: false while its session
    // manager has not answered yet, when nobody seems to be at the console only for want of an
    // answer. Waits for that first answer at most `wait` (and never past the start's own bound).
    virtual bool sessionsKnown(std::chrono::milliseconds /*wait*/) { return true; }

    // Session-change notifications, delivered on a platform thread. Returns an id for remove.
    virtual int addChangeListener(std::function<void(const SessionChange&)> listener) = 0;
    virtual void removeChangeListener(int id) = 0;
};

// Where a special folder lies in a profile laid out as the desktop system lays one out
// ("AppData/Roaming" for kAppData, empty for kProfile itself); nullopt for an id not known here.
std::optional<std::filesystem::path> profileFolder(int folderId);

// The run's HARBO_* settings from the service's environment ("NAME" -> value): programs started
// for a user see the same machine (ports, state folder) as the service. The hotspot passphrase
// is left out: it is the service's secret.
std::map<std::string, std::string> serviceSettingsEnvironment();

// The account of this machine named userName (its ids and supplementary groups); false when
// there is none.
bool lookupAccount(const std::string& userName, RunAs& out);

// Whether this process may give the programs it starts another account's ids (it runs as root):
// what starting a program for the logged-on user needs.
bool mayTakeOtherAccounts();

// Which ids a program started for userName takes. A service running as root gives the program the
// ids of that account of this machine, and refuses (kAccessDenied) when there is none; an
// unprivileged service starts it unchanged when it already runs as that user or when no such
// account exists, and refuses for another user's account, whose ids it cannot take.
bool accountForUserProgram(const std::string& userName, std::optional<RunAs>& out, std::uint32_t& error);

// Starts a program only as the very file a rule judged: its path passes openProgramSafeFor for
// `accounts` (no account but root and those can change it, its folders or a link on its way), and
// the start runs the file judged (ProcessStart::programFile) or nothing. `ready` (when given)
// finishes the start once the program passed. A program refused is not started: null, error
// kAccessDenied (kFileNotFound when it is missing) and `refused` naming the file, folder or link
// at fault and its account. Otherwise as IProcesses::start, `refused` left empty.
std::shared_ptr<IChildProcess> startJudgedProgram(IProcesses& processes, ProcessStart start, const Accounts& accounts,
                                                  std::uint32_t& error, std::string& refused,
                                                  const std::function<void(ProcessStart&)>& ready = {});

// Starts a program as the token's user. The session layer decides whether the start is allowed
// and which account of this machine the user is (tokenAccountName); the program runs with that
// account's ids (accountForUserProgram). The program must be one that no third account chose
// (programSafeFor the account it runs as: what the user's own account may change is the user's
// set-up), else it is refused (kAccessDenied; kFileNotFound when it is missing) and `why` (when
// given) says why. On failure returns
// null with the system's error code.
std::shared_ptr<IChildProcess> createProcessAsUser(ISessions& sessions, IProcesses& processes, const UserToken& token,
                                                   const ProcessStart& what, std::uint32_t& error,
                                                   std::string* why = nullptr);

}  // namespace platform
