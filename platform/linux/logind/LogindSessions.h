#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbus/BusCalls.h"
#include "dbus/CallbackThread.h"
#include "platform/sessions.h"

namespace platform::logind {

// An account of this machine as the session layer needs it.
struct Account {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::filesystem::path home;
    std::string shell;
};
using AccountLookup = std::function<std::optional<Account>(std::uint32_t uid)>;
// The account with that uid in the machine's user database (getpwuid_r).
std::optional<Account> systemAccount(std::uint32_t uid);

// What logind tells of one session (org.freedesktop.login1.Session and its user's runtime folder).
struct SessionFacts {
    std::string id;    // logind's id: "2", "c1" ...
    std::string path;  // its object path
    std::uint32_t uid = 0;
    std::string user;
    std::string seat;     // "seat0"; empty for a session without a seat (ssh)
    std::string type;     // "x11", "wayland", "tty", "unspecified" ...
    std::string cls;      // "user", "greeter", "background" ...
    std::string state;    // "online", "active", "closing"
    std::string display;  // the X11 display of an X11 session
    std::string desktop;  // XDG_SESSION_DESKTOP of the session ("gnome", "KDE" ...)
    std::string runtimePath;  // the user's XDG_RUNTIME_DIR
    std::string scope;        // systemd's unit of the session's processes ("session-2.scope")
    bool remote = false;
    bool active = false;
    bool lockedHint = false;

    // A user's session with a graphical desktop: the only kind a program for the user can show a
    // window in.
    bool desktopSession() const;
    bool userSession() const;
};

// The machine's user sessions over systemd-logind (org.freedesktop.login1 on the system bus).
//
// logind's sessions are kept in a table that its signals keep current: SessionNew and
// SessionRemoved, PropertiesChanged of a session (Active, LockedHint ...), the Lock and
// Unlock requests, and logind itself coming back to the bus (NameOwnerChanged: the table is read
// again and the difference told). Signals are believed only from logind (the owner of its name);
// the bus's event thread only reads them and hands them to this backend's own thread, where the
// table is changed, sessions are read from logind (bounded calls) and the listeners are told.
// Session ids are logind's numbers ("2" is 2); ids that are no number ("c1") get numbers from
// 0x80000000 on.
//
// - logind never signals a session's State (it emits no change of it): a session may enter
//   "closing" at a logout and stay there, its processes lingering, with nothing said. State is
//   read whenever it matters (bounded calls, never on the bus's event thread): on each Active
//   change, and before a token is given or a program started with one; a session whose State
//   cannot be read then gives nothing.
// - The console session is seat0's active session; a user is at the console only when it is a
//   user's graphical session (x11, wayland, mir). queryUserToken gives tokens only for such
//   sessions while they are active (seat0's shown one, or a remote one) and not closing; for any
//   other session it fails with kNoToken, so no active graphical session means no console user.
//   Those sessions read Active; a greeter reads Connected; every other session (a desktop
//   switched away from, text consoles, ssh, background, closing) reads Disconnected.
// - Changes told, on the backend's thread: Logon when a user's session appears, Logoff when it
//   starts closing or goes (once), Lock/Unlock when LockedHint changes or logind asks the session
//   to lock or unlock (once per change), ConsoleConnect/ConsoleDisconnect when a seat's session
//   becomes active or stops being active. removeChangeListener returns only when that listener is
//   not running (unless it is the caller) and it is never called again.
// - A token is the session's user: the account with that uid, its home and groups (its name is
//   the account's, whatever name logind gives the session). Programs started with it run under
//   that account (createProcessAsUser); checkProcessStart refuses a token whose session has gone
//   or is closing. A session of uid 0 gets no token: programs for the user never run with root's
//   rights.
// - The environment block is the session's: HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR,
//   DBUS_SESSION_BUS_ADDRESS (unix:path=<runtime folder>/bus, when the user's bus listens there),
//   XDG_SESSION_ID/TYPE/CLASS/DESKTOP, XDG_SEAT, DISPLAY (the session's as logind gives it),
//   WAYLAND_DISPLAY (the lowest wayland-N socket of the runtime folder of a Wayland session; the
//   prompt takes the desktop's own word from the user's service manager, with Xwayland's DISPLAY
//   and the X cookie: platform/session_display.h), the service's QT_QPA_PLATFORM, the run's HARBO_*
//   settings with HARBO_USER set to the user, and the desktop system's names of the user's folders
//   (USERPROFILE, APPDATA, LOCALAPPDATA).
// - The user's folders are the real home's (homeFolder); the service's own are the system
//   profile under the state folder when it runs as root (as the simulated sessions lay it out),
//   else its own account's home.
//
// Without a bus, or while logind has never been on it, nobody is logged on.
class LogindSessions final : public ISessions {
public:
    struct Options {
        std::filesystem::path stateDir;  // where the system profile lives; HARBO_STATE_DIR of programs
        AccountLookup account = systemAccount;
        std::function<void(const std::string&)> debug;  // one line each
        // How long the construction waits for the sessions once logind owns its name: the
        // service's command API does not wait out a logind that hangs (it is asked again).
        std::chrono::milliseconds firstRead{2000};
        // After a read of the sessions that failed while logind owns its name: the pause before
        // the next one, doubled after each failure up to the longest; ended by the stop.
        std::chrono::milliseconds firstRetry{500};
        std::chrono::milliseconds longestRetry{8000};
        // The longest one call of a read waits for logind's answer.
        std::chrono::milliseconds read{dbus::SystemBus::kDefaultCallTimeout};
        // Where the kernel's control groups are mounted (a program for the user joins its
        // session's group there).
        std::filesystem::path cgroupRoot = "/sys/fs/cgroup";
        // Whether the construction waits for the first answers itself; without it settle() does.
        bool settleNow = true;
    };

    // How long the construction waits for the bus daemon's first answer about logind's name.
    static constexpr std::chrono::milliseconds kFirstAnswerWait{6000};
    // How long a program's start waits at most for each of systemd's answers about its session's group.
    static constexpr std::chrono::milliseconds kAttachTimeout{2000};
    // Signals waiting for the backend's thread at most.
    static constexpr std::size_t kQueued = 1024;

    // bus may be null (no system bus).
    LogindSessions(dbus::SystemBus* bus, Options options);
    // Unsubscribes first and ends the backend's thread: nothing runs on it once this returns.
    ~LogindSessions() override;
    LogindSessions(const LogindSessions&) = delete;
    LogindSessions& operator=(const LogindSessions&) = delete;

    // Waits (bounded: kFirstAnswerWait for the bus daemon, then firstRead for logind, both counted
    // from the construction) for the first read of the sessions. Sessions that a first read finds
    // after this returned are announced as logons: whoever looked saw nobody.
    void settle();
    // Whether logind is on the bus (as last seen).
    bool reachable() const;
    // True once the bus daemon said logind is not there or logind's sessions were read; waits for
    // that at most `wait`, and no longer than the start's bound (kFirstAnswerWait + firstRead from
    // the construction).
    bool sessionsKnown(std::chrono::milliseconds wait) override;
    // Whether logind's sessions were read since it came to the bus (false while a logind that owns
    // its name has not answered: it is asked again).
    bool sessionsRead() const;
    // The table as it stands (for tests and the start-up report).
    std::vector<SessionFacts> sessionFacts() const;
    std::size_t openTokenCount() const;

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
    // The control group of the session's scope (systemd names the group; its calls bounded).
    SessionGroup sessionGroup(const UserToken& token) override;
    int addChangeListener(std::function<void(const SessionChange&)> listener) override;
    void removeChangeListener(int id) override;

private:
    struct Tracked {
        SessionFacts facts;
        std::uint32_t number = kNoSession;
        bool locked = false;
        bool loggedOff = false;
    };
    struct Token {
        SessionFacts facts;
        std::uint32_t session = kNoSession;
        TokenKind kind = TokenKind::Primary;
    };
    using Changes = std::vector<SessionChange>;

    void subscribe();
    std::optional<SessionFacts> fetch(const std::string& path);
    // The session's State as logind says it now (bounded); nullopt when it does not answer.
    std::optional<std::string> readState(const std::string& path);
    // Reads the State of a tracked session and, when it is closing, has the backend's thread take
    // the session as logged off (told). False when it is closing or its State cannot be read.
    bool stillLoggedOn(const std::string& path);
    // Reads logind's session list; with tell set, sessions that appeared or went are told.
    // False when logind's sessions could not be read (a read again is then planned).
    bool reload(bool tell);
    void onSessionNew(const std::string& id, const std::string& path);
    void onSessionRemoved(const std::string& id);
    void onPropertiesChanged(const std::string& path, const std::map<std::string, std::string>& strings,
                             const std::map<std::string, bool>& flags, bool invalidated);
    void onLockRequest(const std::string& path, bool lock);
    void onOwnerChanged(bool present);
    // The properties of a session from logind's answer.
    static SessionFacts factsOf(const std::string& path, const std::map<std::string, sdbus::Variant>& props);
    // Under mutex_.
    std::uint32_t numberFor(const std::string& id);
    Tracked* byPathLocked(const std::string& path);
    void insertLocked(const SessionFacts& facts, bool tell, Changes& changes);
    void eraseLocked(std::map<std::uint32_t, Tracked>::iterator it, Changes& changes);
    void setLockedLocked(Tracked& t, bool locked, Changes& changes);
    void applyLocked(Tracked& t, const SessionFacts& next, Changes& changes);
    std::optional<Token> tokenLocked(TokenHandle h) const;
    // The token behind a handle; nullopt with kInvalidHandle for a handle not open.
    std::optional<Token> tokenOf(const UserToken& token, std::uint32_t& error) const;
    // A folder of the account with that uid in its home (homeFolder).
    bool accountFolder(std::uint32_t uid, int folderId, std::filesystem::path& out, std::uint32_t& error) const;
    bool issue(Token token, UserToken& out);
    // Delivers on the calling thread (the backend's), one listener at a time.
    void deliver(const Changes& changes);
    void debug(const std::string& line) const;
    // Runs fn on the backend's thread; a full queue costs a full read of logind's sessions.
    void post(std::function<void()> fn);

    dbus::SystemBus* const bus_;
    const Options options_;
    dbus::BusCalls calls_;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    bool ownerKnown_ = false;  // logind's owner was heard once (and its sessions read, or the read failed)
    bool ownerHeard_ = false;  // the bus daemon's first answer about logind's name came
    bool looked_ = false;      // settle() returned: the start has read the table as it stood
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ownerHeardAt_;
    bool reachable_ = false;
    bool sessionsRead_ = false;  // since logind came
    bool known_ = false;         // who is logged on was told once: nobody (no logind) or logind's sessions
    bool readFailed_ = false;    // a read failed since logind came (its success is then told)
    // Reads the sessions of a logind that did not answer again; ended by the stop and the destructor.
    std::unique_ptr<dbus::ReadAgain> readAgain_;
    bool reloadAfterOverflow_ = false;
    std::map<std::uint32_t, Tracked> sessions_;  // by number
    std::map<std::string, std::uint32_t> numbers_;  // logind id -> number, for the sessions tracked
    std::uint32_t nextOwnNumber_ = 0x80000000u;
    std::deque<std::string> removed_;  // ids that went, so a late read does not bring one back
    std::map<TokenHandle, Token> tokens_;
    TokenHandle nextHandle_ = 0x100;

    std::mutex listenerMutex_;
    std::condition_variable listenerIdle_;
    std::map<int, std::shared_ptr<std::function<void(const SessionChange&)>>> listeners_;
    int nextListener_ = 1;
    int running_ = 0;  // the listener being called, 0: none
    std::thread::id runningOn_;

    // Last: the subscriptions go first, then the thread.
    std::unique_ptr<dbus::CallbackThread> thread_;
    std::vector<dbus::SystemBus::Registration> slots_;
};

}  // namespace platform::logind
