/*
 * Simulates a machine's logon sessions in memory: who is logged on where, the tokens opened for
 * those users, their environment and their profile folders. State changes such as logOn and lock
 * update the session table and then post a SessionChange through the world, while queries read the
 * table and hand out tokens that later calls look up by handle. One mutex guards the shared state,
 * and methods ending in Locked expect it to be held. configure must supply a state folder before
 * userFolder or ownFolder can succeed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/sim_sessions.h"
#include "platform/sim_world.h"

namespace platform::sim {
namespace {

constexpr std::uint32_t kErrorBadTokenType = 1349;

// A user name that can stand as one folder name.
bool usableUserName(const std::string& user) {
    // The name becomes one component below stateDir_/users. There ".." would climb back to
    // stateDir_, a leading slash would replace the whole path, and a NUL byte would cut the name
    // short in a C string.
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos &&
           user.find('\0') == std::string::npos;
}

// A folder of that account's own: a real folder (not a link) it owns, which no other account may
// write in (a socket planted there would pass for the user's display).
bool accountsOwnFolder(const std::filesystem::path& folder, uid_t uid) {
    struct stat st {};
    // lstat describes a link itself, so a link to a directory fails S_ISDIR. The order matters
    // too: st is examined only once lstat has filled it in.
    return folder.is_absolute() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

SimSessions::SimSessions(SimWorld& world) : world_(world) { configure({}, "user"); }

SimSessions::~SimSessions() = default;

// Replaces the session table without telling listeners. Open tokens, injected failures and account
// mappings stay, so an older token may no longer match its session.
void SimSessions::configure(const std::filesystem::path& stateDir, const std::string& consoleUser) {
    std::lock_guard lock(mutex_);
    stateDir_ = stateDir;
    sessions_ = {
        {0, "Services", SessionState::Disconnected, "", false},
        {1, "Console", SessionState::Active, consoleUser, false},
    };
    consoleSession_ = 1;
}

void SimSessions::setSessions(std::vector<SimSession> sessions, std::uint32_t consoleSessionId) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
    consoleSession_ = consoleSessionId;
}

std::vector<SimSession> SimSessions::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

// An unknown id gets a new Active session, so 3 becomes "Session3". An existing session keeps its
// name, is unlocked, and has any previous user replaced without a Logoff being posted.
void SimSessions::logOn(std::uint32_t sessionId, const std::string& user) {
    {
        std::lock_guard lock(mutex_);
        SimSession* s = findLocked(sessionId);
        if (!s) {
            sessions_.push_back({sessionId, "Session" + std::to_string(sessionId), SessionState::Active, user, false});
        } else {
            s->userName = user;
            s->state = SessionState::Active;
            s->locked = false;
        }
    }
    // Called after the lock scope has ended, because the posted callback takes mutex_ itself.
    notify(SessionChangeKind::Logon, sessionId);
}

// Keeps the session and the tokens already opened for it; checkProcessStart then refuses those
// tokens because the user no longer matches. An unknown id changes nothing and posts nothing.
void SimSessions::logOff(std::uint32_t sessionId) {
    {
        std::lock_guard lock(mutex_);
        SimSession* s = findLocked(sessionId);
        if (!s) return;
        s->userName.clear();
        s->locked = false;
        s->state = sessionId == consoleSession_ ? SessionState::Connected : SessionState::Disconnected;
    }
    notify(SessionChangeKind::Logoff, sessionId);
}

void SimSessions::lock(std::uint32_t sessionId) {
    {
        std::lock_guard lock(mutex_);
        SimSession* s = findLocked(sessionId);
        if (!s) return;
        s->locked = true;
    }
    notify(SessionChangeKind::Lock, sessionId);
}

void SimSessions::unlock(std::uint32_t sessionId) {
    {
        std::lock_guard lock(mutex_);
        SimSession* s = findLocked(sessionId);
        if (!s) return;
        s->locked = false;
    }
    notify(SessionChangeKind::Unlock, sessionId);
}

// Moves the console without altering either session's state. Going from 1 to 3 posts
// ConsoleDisconnect for 1, then ConsoleConnect for 3; kNoSession on either side drops that half.
void SimSessions::setConsoleSession(std::uint32_t sessionId) {
    std::uint32_t old;
    {
        std::lock_guard lock(mutex_);
        old = consoleSession_;
        consoleSession_ = sessionId;
    }
    if (old != kNoSession) notify(SessionChangeKind::ConsoleDisconnect, old);
    if (sessionId != kNoSession) notify(SessionChangeKind::ConsoleConnect, sessionId);
}

void SimSessions::setServiceUser(std::optional<std::string> user) {
    std::lock_guard lock(mutex_);
    serviceUser_ = std::move(user);
}

void SimSessions::setUserEnvironment(const std::string& user, const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    userEnv_[user][name] = value;
}

// Replaces any failure already set for call. A positive times is used up call by call, a negative
// one lasts until clearFailures or another failNext, and zero fails nothing.
void SimSessions::failNext(SessionCall call, std::uint32_t error, int times) {
    std::lock_guard lock(mutex_);
    failures_[call] = {error, times};
}

void SimSessions::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

std::size_t SimSessions::openTokenCount() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

std::filesystem::path SimSessions::profileDir(const std::string& user) const {
    std::lock_guard lock(mutex_);
    return stateDir_ / "users" / user;
}

// With times at 2, two calls fail and bring it to 1 and then 0; the third finds 0 and goes on
// normally. error is written only when a failure is injected.
bool SimSessions::injectedLocked(SessionCall call, std::uint32_t& error) {
    auto it = failures_.find(call);
    if (it == failures_.end() || it->second.times == 0) return false;
    error = it->second.error;
    if (it->second.times > 0) --it->second.times;
    return true;
}

// The pointer leads into sessions_, so it is good only while mutex_ stays held: logOn may move the
// elements and setSessions replaces them.
SimSession* SimSessions::findLocked(std::uint32_t id) {
    for (auto& s : sessions_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

const SimSessions::Token* SimSessions::tokenLocked(TokenHandle h) const {
    auto it = tokens_.find(h);
    return it == tokens_.end() ? nullptr : &it->second;
}

// While withheld, enumerateSessions succeeds with an empty list, the console id reads as
// kNoSession and queryUserToken answers kNoToken. longest caps how long sessionsKnown may block.
void SimSessions::withholdSessions(std::chrono::milliseconds longest) {
    std::lock_guard lock(mutex_);
    withheld_ = true;
    longestWait_ = longest;
}

void SimSessions::answerSessions() {
    {
        std::lock_guard lock(mutex_);
        withheld_ = false;
    }
    answered_.notify_all();
}

int SimSessions::waitingForSessions() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool SimSessions::sessionsKnown(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The shorter bound wins: a wait of 5000 ms with longestWait_ at 200 blocks for about 200 ms.
    // Zero or less answers at once and is not counted in waiting_.
    const auto bound = std::min(wait, longestWait_);
    if (bound.count() <= 0) return !withheld_;
    ++waiting_;
    // Waiting releases mutex_, which lets answerSessions clear withheld_. The result is the
    // predicate's last value, so false means the bound passed with the sessions still withheld.
    const bool known = answered_.wait_for(lock, bound, [&] { return !withheld_; });
    --waiting_;
    return known;
}

bool SimSessions::enumerateSessions(std::vector<SessionInfo>& out, std::uint32_t& error) {
    std::lock_guard lock(mutex_);
    if (injectedLocked(SessionCall::Enumerate, error)) return false;
    out.clear();
    if (withheld_) return true;
    for (const auto& s : sessions_) out.push_back({s.id, s.name, s.state});
    return true;
}

bool SimSessions::querySessionState(std::uint32_t sessionId, SessionState& state, std::uint32_t& error) {
    std::lock_guard lock(mutex_);
    if (injectedLocked(SessionCall::QueryState, error)) return false;
    const SimSession* s = findLocked(sessionId);
    if (!s) {
        error = winerr::kInvalidParameter;
        return false;
    }
    state = s->state;
    return true;
}

std::uint32_t SimSessions::activeConsoleSessionId() {
    std::lock_guard lock(mutex_);
    return withheld_ ? kNoSession : consoleSession_;
}

// The token stores a copy of the user name, so later changes to the session do not alter it. A
// missing session gives kInvalidParameter, one with nobody logged on kNoToken.
bool SimSessions::queryUserToken(std::uint32_t sessionId, UserToken& out, std::uint32_t& error) {
    TokenHandle h;
    {
        std::lock_guard lock(mutex_);
        if (injectedLocked(SessionCall::QueryUserToken, error)) return false;
        if (withheld_) {
            error = winerr::kNoToken;
            return false;
        }
        const SimSession* s = findLocked(sessionId);
        if (!s) {
            error = winerr::kInvalidParameter;
            return false;
        }
        if (s->userName.empty()) {
            error = winerr::kNoToken;
            return false;
        }
        h = nextHandle_;
        // Handles advance in steps of four, so 100 is followed by 104. duplicateToken draws on the
        // same counter, and closing a token does not wind it back, so a closed handle is not
        // simply reissued.
        nextHandle_ += 4;
        tokens_[h] = {s->userName, s->id, TokenKind::Primary};
    }
    out = UserToken(*this, h);
    return true;
}

bool SimSessions::duplicateToken(const UserToken& source, TokenKind kind, UserToken& out, std::uint32_t& error) {
    TokenHandle h;
    {
        std::lock_guard lock(mutex_);
        if (injectedLocked(SessionCall::DuplicateToken, error)) return false;
        const Token* t = tokenLocked(source.get());
        if (!t) {
            error = winerr::kInvalidHandle;
            return false;
        }
        Token copy = *t;
        copy.kind = kind;
        h = nextHandle_;
        nextHandle_ += 4;
        tokens_[h] = std::move(copy);
    }
    out = UserToken(*this, h);
    return true;
}

bool SimSessions::closeToken(TokenHandle handle) {
    std::lock_guard lock(mutex_);
    return tokens_.erase(handle) == 1;
}

bool SimSessions::tokenUserName(const UserToken& token, std::string& out, std::uint32_t& error) {
    std::lock_guard lock(mutex_);
    if (injectedLocked(SessionCall::TokenUserName, error)) return false;
    const Token* t = tokenLocked(token.get());
    if (!t) {
        error = winerr::kInvalidHandle;
        return false;
    }
    out = t->user;
    return true;
}

// Unlike tokenUserName, gives the account the user maps to on this machine. Both share the
// TokenUserName failure, so one set for a single call is used up by whichever asks first.
bool SimSessions::tokenAccountName(const UserToken& token, std::string& out, std::uint32_t& error) {
    std::lock_guard lock(mutex_);
    if (injectedLocked(SessionCall::TokenUserName, error)) return false;
    const Token* t = tokenLocked(token.get());
    if (!t) {
        error = winerr::kInvalidHandle;
        return false;
    }
    out = accountNameLocked(*t);
    return true;
}

// An explicit mapping wins. Otherwise the fallback applies if one is set and lookupAccount does
// not find the user's own name; failing that, the name is returned unchanged.
std::string SimSessions::accountNameLocked(const Token& token) const {
    if (auto it = machineAccounts_.find(token.user); it != machineAccounts_.end()) return it->second;
    RunAs unused;
    return (fallbackAccount_ && !lookupAccount(token.user, unused)) ? *fallbackAccount_ : token.user;
}

std::optional<std::filesystem::path> SimSessions::runtimeFolderLocked(const Token& token) const {
    std::optional<RunAs> runAs;
    std::uint32_t refused = 0;
    // A user whose programs cannot be started here has no folder to be given.
    if (!accountForUserProgram(accountNameLocked(token), runAs, refused)) return std::nullopt;
    const uid_t uid = runAs ? runAs->uid : ::geteuid();
    // The folder logind makes for the account at its first logon.
    if (const auto folder = runtimeRoot_ / std::to_string(uid); accountsOwnFolder(folder, uid)) return folder;
    // The programs run as this demo's own account: the runtime folder it was given itself.
    if (const char* own = std::getenv("XDG_RUNTIME_DIR"); own && uid == ::geteuid() && accountsOwnFolder(own, uid)) {
        return std::filesystem::path(own);
    }
    return std::nullopt;
}

void SimSessions::setRuntimeRoot(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    runtimeRoot_ = root;
}

void SimSessions::setMachineAccount(const std::string& user, const std::string& account) {
    std::lock_guard lock(mutex_);
    machineAccounts_[user] = account;
}

void SimSessions::setFallbackMachineAccount(std::optional<std::string> account) {
    std::lock_guard lock(mutex_);
    fallbackAccount_ = std::move(account);
}

// Collects the values in a map, so a later assignment replaces an earlier one: service settings,
// then display variables, then the user's identity and folders, and last the setUserEnvironment
// values, which can override any of them. out is left alone on failure.
bool SimSessions::createEnvironmentBlock(const UserToken& token, std::vector<std::string>& out, std::uint32_t& error) {
    std::lock_guard lock(mutex_);
    if (injectedLocked(SessionCall::Environment, error)) return false;
    const Token* t = tokenLocked(token.get());
    if (!t) {
        error = winerr::kInvalidHandle;
        return false;
    }
    const std::filesystem::path profile = stateDir_ / "users" / t->user;
    // Programs started for the user belong to the same emulated machine: they see its settings
    // (state folder, ports), with HKCU meaning this user's hive.
    std::map<std::string, std::string> env = serviceSettingsEnvironment();
    // The console session's desktop is this machine's: the display the service was given, or Qt's
    // offscreen platform when it was told to use that.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    env["HARBO_STATE_DIR"] = stateDir_.string();
    env["HARBO_USER"] = t->user;
    env["USERNAME"] = t->user;
    env["USER"] = t->user;
    env["LOGNAME"] = t->user;
    env["HOME"] = profile.string();
    env["USERPROFILE"] = profile.string();
    env["APPDATA"] = (profile / "AppData" / "Roaming").string();
    env["LOCALAPPDATA"] = (profile / "AppData" / "Local").string();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    // The user's runtime folder, as logind gives the session's programs: a relative
    // WAYLAND_DISPLAY ("wayland-0") names a socket in it.
    if (const auto runtime = runtimeFolderLocked(*t)) env["XDG_RUNTIME_DIR"] = runtime->string();
    if (auto it = userEnv_.find(t->user); it != userEnv_.end()) {
        for (const auto& [k, v] : it->second) env[k] = v;
    }
    out.clear();
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return true;
}

// Takes no lock: callers copy what they need under mutex_ and release it before this disk work. An
// empty owner means ownership is left as it is.
bool SimSessions::folderUnder(const std::filesystem::path& profile, int folderId, std::filesystem::path& out,
                              std::uint32_t& error, const std::string& owner) const {
    const auto relative = profileFolder(folderId);
    if (!relative) {
        error = winerr::kInvalidParameter;
        return false;
    }
    const std::filesystem::path p = relative->empty() ? profile : profile / *relative;
    // A profile's standard folders exist once it is used, as the system makes them at first logon.
    std::error_code ec;
    std::vector<std::filesystem::path> made;
    // Lists the missing folders before create_directories makes them, since afterwards they look
    // like older ones. For profile users/ann and AppData/Local the steps are Local, AppData and
    // ann, where the break ends the climb. Folders above the profile are not listed, so their
    // owner is not changed.
    for (std::filesystem::path step = p; step != profile.parent_path() && !step.empty(); step = step.parent_path()) {
        if (!std::filesystem::exists(std::filesystem::symlink_status(step, ec))) made.push_back(step);
        if (step == profile) break;
    }
    std::filesystem::create_directories(p, ec);
    // A user's profile belongs to that user, so the programs started for them can write in it.
    // A folder left root's would refuse them: the user's folder is not there for them.
    RunAs account;
    bool owned = true;
    if (!ec && !owner.empty() && ::geteuid() == 0 && lookupAccount(owner, account)) {
        for (const auto& dir : made) {
            // The call stands left of && so that one failure does not keep the remaining folders
            // from being tried. With AT_SYMLINK_NOFOLLOW a link itself changes owner, not its
            // target.
            owned = ::fchownat(AT_FDCWD, dir.c_str(), account.uid, account.gid, AT_SYMLINK_NOFOLLOW) == 0 && owned;
        }
    }
    if (ec || !owned || !std::filesystem::is_directory(p, ec)) {
        error = winerr::kAccessDenied;
        return false;
    }
    out = p;
    return true;
}

bool SimSessions::userFolder(const UserToken& token, int folderId, bool /*create*/, std::filesystem::path& out,
                             std::uint32_t& error) {
    std::filesystem::path profile;
    std::string user;
    {
        std::lock_guard lock(mutex_);
        if (injectedLocked(SessionCall::UserFolder, error)) return false;
        const Token* t = tokenLocked(token.get());
        if (!t) {
            error = winerr::kInvalidHandle;
            return false;
        }
        if (stateDir_.empty() || !usableUserName(t->user)) {
            error = winerr::kFileNotFound;
            return false;
        }
        profile = stateDir_ / "users" / t->user;
        user = t->user;
    }
    return folderUnder(profile, folderId, out, error, user);
}

// Without a service user the system profile is used and owner stays empty. With one, the folders
// lie in the same place userFolder gives for that user.
bool SimSessions::ownFolder(int folderId, bool /*create*/, std::filesystem::path& out, std::uint32_t& error) {
    std::filesystem::path profile;
    std::string owner;
    {
        std::lock_guard lock(mutex_);
        if (injectedLocked(SessionCall::OwnFolder, error)) return false;
        if (stateDir_.empty() || (serviceUser_ && !usableUserName(*serviceUser_))) {
            error = winerr::kFileNotFound;
            return false;
        }
        profile = serviceUser_ ? stateDir_ / "users" / *serviceUser_
                               : stateDir_ / "Windows" / "System32" / "config" / "systemprofile";
        owner = serviceUser_.value_or(std::string());
    }
    return folderUnder(profile, folderId, out, error, owner);
}

bool SimSessions::checkProcessStart(const UserToken& token, std::uint32_t& error) {
    std::lock_guard lock(mutex_);
    if (injectedLocked(SessionCall::ProcessStart, error)) return false;
    const Token* t = tokenLocked(token.get());
    if (!t) {
        error = winerr::kInvalidHandle;
        return false;
    }
    if (t->kind != TokenKind::Primary) {
        error = kErrorBadTokenType;
        return false;
    }
    const SimSession* s = findLocked(t->sessionId);
    // The session must still belong to the token's user: ann's token for session 1 is refused
    // after she logs off or bob logs on there, and accepted again once ann is back.
    if (!s || s->userName != t->user) {
        error = winerr::kNoSuchLogonSession;
        return false;
    }
    return true;
}

int SimSessions::addChangeListener(std::function<void(const SessionChange&)> listener) {
    std::lock_guard lock(mutex_);
    const int id = nextListener_++;
    // Held by shared_ptr so that notify can copy it under the lock and call it afterwards, even if
    // the listener is removed during the call.
    listeners_[id] = std::make_shared<std::function<void(const SessionChange&)>>(std::move(listener));
    return id;
}

void SimSessions::removeChangeListener(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void SimSessions::notify(SessionChangeKind kind, std::uint32_t sessionId) {
    const SessionChange change{kind, sessionId};
    // The listeners are looked up when the notification runs, so one removed meanwhile is not called.
    world_.post([this, change] {
        std::vector<std::shared_ptr<std::function<void(const SessionChange&)>>> current;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, fn] : listeners_) current.push_back(fn);
        }
        // Runs without mutex_, so a listener may call back into this object, for instance to query
        // sessions or remove itself. A removal made during this round takes effect from the next
        // one.
        for (const auto& fn : current) (*fn)(change);
    });
}

}  // namespace platform::sim
