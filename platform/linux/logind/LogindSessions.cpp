/*
 * Keeps a table of logind's sessions and answers questions about sessions, tokens, folders and
 * environments from it. The D-Bus readers copy what a signal says and post a task to one backend
 * thread; the task asks logind for details with mutex_ free, changes the table under mutex_, and
 * gathers the changes for the listeners, who are called after the unlock. A token is a numbered
 * copy of a session's facts, and logind is asked for the session's state again before one is
 * issued for a session or a process start is allowed. Listeners have a mutex of their own.
 */
#include "LogindSessions.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sdbus-c++/sdbus-c++.h>

#include "HomeFolders.h"

namespace platform::logind {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kUserInterface = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr std::uint32_t kErrorBadTokenType = 1349;
// Ids of sessions that went, kept so that a list read while one went does not bring it back.
constexpr std::size_t kRemovedKept = 256;
// The longest wait of removeChangeListener for a running listener.
constexpr auto kListenerWait = std::chrono::seconds(30);

using Properties = std::map<std::string, sdbus::Variant>;

// A property that is missing and one of another type both give nullopt, so an unexpected reply
// does not make get throw.
template <typename T>
std::optional<T> value(const Properties& props, const std::string& name) {
    const auto it = props.find(name);
    if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

std::string text(const Properties& props, const std::string& name) {
    return value<std::string>(props, name).value_or(std::string());
}

bool lookupInto(std::vector<char>& buffer, std::uint32_t uid, passwd& entry, passwd*& found) {
    while (true) {
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small; it doubles until it has reached 1 MiB, so 16384
        // bytes can grow six times. The strings of entry point into buffer, which must outlive
        // their use. An rc of 0 with found null means there is no such account.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

// The lowest "wayland-N" socket of a runtime folder: the compositor's display.
std::string waylandDisplay(const std::filesystem::path& runtime) {
    if (runtime.empty()) return {};
    for (int n = 0; n < 10; ++n) {
        const std::string name = "wayland-" + std::to_string(n);
        struct stat st {};
        // lstat does not follow links, so a link to a socket is not taken for the compositor's
        // display.
        if (::lstat((runtime / name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return name;
    }
    return {};
}

}  // namespace

bool SessionFacts::desktopSession() const {
    // A text console login is a user session but no desktop session, since its type is "tty".
    return userSession() && (type == "x11" || type == "wayland" || type == "mir");
}

// The prefix test takes in variants such as "user-early" along with "user", and leaves out
// "greeter".
bool SessionFacts::userSession() const { return cls.rfind("user", 0) == 0; }

std::optional<Account> systemAccount(std::uint32_t uid) {
    // sysconf gives -1 when the system names no size, hence the 16 KiB to start with.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (!lookupInto(buffer, uid, entry, found)) return std::nullopt;
    Account a;
    // The strings are copied here because entry's pointers die with buffer when the function
    // returns.
    a.name = entry.pw_name ? entry.pw_name : "";
    a.uid = entry.pw_uid;
    a.gid = entry.pw_gid;
    a.home = entry.pw_dir ? entry.pw_dir : "";
    a.shell = entry.pw_shell ? entry.pw_shell : "";
    return a;
}

LogindSessions::LogindSessions(dbus::SystemBus* bus, Options options)
    : bus_(bus), options_(std::move(options)), calls_(bus) {
    // Without a bus there is no thread, no retry and no subscription: the table stays empty, and
    // settle and sessionsKnown do not wait.
    if (!bus_) return;
    // The thread and the retry must exist before subscribe, because a signal or the owner's answer
    // may arrive at once and is passed on through post. The retry itself also goes through post,
    // so that reload runs on the backend's thread.
    thread_ = std::make_unique<dbus::CallbackThread>(kQueued);
    readAgain_ = std::make_unique<dbus::ReadAgain>(options_.firstRetry, options_.longestRetry,
                                                    [this] { post([this] { reload(true); }); });
    subscribe();
    if (options_.settleNow) settle();
}

void LogindSessions::settle() {
    // The owner watch's first answer reads the sessions (on the backend's thread); the start-up
    // report waits for it, bounded: for the bus daemon's answer, then for a logind that owns its
    // name but hangs at most firstRead.
    std::unique_lock lock(mutex_);
    if (bus_ && !looked_) {
        answered_.wait_until(lock, began_ + kFirstAnswerWait, [&] { return ownerHeard_ || ownerKnown_; });
        // The time for the first read counts from the moment the owner's answer was heard, so a
        // slow bus daemon does not use up logind's share. If nothing was heard, it counts from
        // now.
        const auto from = ownerHeard_ ? std::max(began_, ownerHeardAt_) : std::chrono::steady_clock::now();
        answered_.wait_until(lock, from + options_.firstRead, [&] { return ownerKnown_; });
    }
    // From here on, a session that a read finds new is told as a Logon, even when that read is the
    // first one.
    looked_ = true;
}

bool LogindSessions::sessionsKnown(std::chrono::milliseconds wait) {
    if (!bus_) return true;
    std::unique_lock lock(mutex_);
    if (known_) return true;
    // The caller's wait is cut at a point fixed from began_, so late callers do not each wait the
    // full time again. Once that point has passed, the call returns what is known at once.
    const auto deadline = std::min(std::chrono::steady_clock::now() + wait, began_ + kFirstAnswerWait + options_.firstRead);
    answered_.wait_until(lock, deadline, [&] { return known_; });
    return known_;
}

bool LogindSessions::sessionsRead() const {
    std::lock_guard lock(mutex_);
    // Stricter than known_, which stays true after logind leaves: this holds only while logind is
    // on the bus and has listed its sessions since it was last seen there.
    return reachable_ && sessionsRead_;
}

LogindSessions::~LogindSessions() {
    // The retry is stopped first, because its callback posts to thread_.
    if (readAgain_) readAgain_->stop();
    // No reader runs once the subscriptions are gone; then the thread ends after its task.
    slots_.clear();
    if (thread_) thread_->stop();
}

void LogindSessions::debug(const std::string& line) const {
    if (options_.debug) options_.debug(line);
}

bool LogindSessions::reachable() const {
    std::lock_guard lock(mutex_);
    return reachable_;
}

std::vector<SessionFacts> LogindSessions::sessionFacts() const {
    std::lock_guard lock(mutex_);
    std::vector<SessionFacts> out;
    for (const auto& [number, t] : sessions_) out.push_back(t.facts);
    return out;
}

std::size_t LogindSessions::openTokenCount() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

// ---- logind's signals ----

void LogindSessions::post(std::function<void()> fn) {
    // Each task looks for lost signals when it ends. The flag is cleared before the reload, so
    // signals lost during that reload set it again and a later task repeats the read.
    const bool queued = thread_->post([this, fn = std::move(fn)] {
        fn();
        bool again;
        {
            std::lock_guard lock(mutex_);
            again = std::exchange(reloadAfterOverflow_, false);
        }
        if (again) reload(true);
    });
    if (queued) return;
    // Signals were lost: the table is read whole once the queue has room again.
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // The old value of the flag tells whether this is the first loss since the last reread, so
        // a burst of lost signals writes one debug line.
        first = !std::exchange(reloadAfterOverflow_, true);
    }
    if (first) {
        debug("user sessions: logind's signals come faster than they are handled; the sessions are read again");
    }
}

void LogindSessions::subscribe() {
    // The readers only read the message (on the bus's event thread) and hand the rest to the
    // backend's thread. What logind sends is outside input: a signal that does not read is dropped.
    auto add = [this](const std::string& rule, dbus::SystemBus::Reader reader) {
        // A subscription that was not granted is left out of slots_, and the others still work.
        if (auto r = bus_->subscribe(kService, rule, std::move(reader))) slots_.push_back(std::move(r));
    };
    add(std::string("type='signal',sender='") + kService + "',path='" + kManagerPath + "',interface='" + kManager + "'",
        [this](sdbus::Message& msg) {
            std::string id;
            sdbus::ObjectPath path;
            const std::string member = msg.getMemberName();
            if (member == "SessionNew") {
                msg >> id >> path;
                post([this, id, p = std::string(path)] { onSessionNew(id, p); });
            } else if (member == "SessionRemoved") {
                msg >> id >> path;
                post([this, id] { onSessionRemoved(id); });
            }
        });
    add(std::string("type='signal',sender='") + kService + "',interface='" + kProperties +
            "',member='PropertiesChanged',path_namespace='/org/freedesktop/login1/session'",
        [this](sdbus::Message& msg) {
            std::string interface;
            Properties changed;
            std::vector<std::string> invalidated;
            msg >> interface >> changed >> invalidated;
            // The rule matches property changes of every interface on the session objects; only
            // those of the session interface matter here.
            if (interface != kSessionInterface) return;
            std::map<std::string, std::string> strings;
            std::map<std::string, bool> flags;
            // Only strings and booleans are carried over to the task. Properties of other types,
            // such as Seat and User, come into the facts through fetch alone.
            for (const auto& [name, v] : changed) {
                if (v.containsValueOfType<std::string>()) strings[name] = v.get<std::string>();
                if (v.containsValueOfType<bool>()) flags[name] = v.get<bool>();
            }
            post([this, path = std::string(msg.getPath()), strings, flags, any = !invalidated.empty()] {
                onPropertiesChanged(path, strings, flags, any);
            });
        });
    add(std::string("type='signal',sender='") + kService + "',interface='" + kSessionInterface + "'",
        [this](sdbus::Message& msg) {
            const std::string member = msg.getMemberName();
            // The interface has other signals too; these two ask for a lock or an unlock, and the
            // object's path says which session is meant.
            if (member == "Lock" || member == "Unlock") {
                post([this, path = std::string(msg.getPath()), lock = member == "Lock"] { onLockRequest(path, lock); });
            }
        });
    // logind starting, ending, restarting (and the bus going and coming back).
    if (auto r = bus_->watchOwner(kService, [this](const std::string& owner) {
            post([this, present = !owner.empty()] { onOwnerChanged(present); });
        })) {
        slots_.push_back(std::move(r));
    }
    // The service's stop ends the reads again of a logind that does not answer.
    if (auto r = bus_->onStop([this] { readAgain_->stop(); })) {
        slots_.push_back(std::move(r));
    }
}

// Properties that are missing or of the wrong type leave an empty string or false, so one odd
// property does not cost the whole session. fetch turns away facts without an id.
SessionFacts LogindSessions::factsOf(const std::string& path, const Properties& props) {
    SessionFacts f;
    f.path = path;
    f.id = text(props, "Id");
    f.user = text(props, "Name");
    f.type = text(props, "Type");
    f.cls = text(props, "Class");
    f.state = text(props, "State");
    f.display = text(props, "Display");
    f.desktop = text(props, "Desktop");
    f.scope = text(props, "Scope");
    f.remote = value<bool>(props, "Remote").value_or(false);
    f.active = value<bool>(props, "Active").value_or(false);
    f.lockedHint = value<bool>(props, "LockedHint").value_or(false);
    // Seat and User are pairs of a name or number and an object path; the first half goes into the
    // facts, and fetch uses the user's path.
    if (const auto seat = value<sdbus::Struct<std::string, sdbus::ObjectPath>>(props, "Seat")) f.seat = seat->get<0>();
    if (const auto user = value<sdbus::Struct<std::uint32_t, sdbus::ObjectPath>>(props, "User")) f.uid = user->get<0>();
    return f;
}

std::optional<SessionFacts> LogindSessions::fetch(const std::string& path) {
    Properties props;
    dbus::BusReply failure;
    // Up to two D-Bus calls are made from here, each of which may block until its timeout, so
    // callers must not hold mutex_.
    if (!calls_.getAll(kService, path, kSessionInterface, dbus::SystemBus::kDefaultCallTimeout, props, &failure)) {
        debug("user sessions: logind did not describe " + path + ": " + failure.describe());
        return std::nullopt;
    }
    SessionFacts f = factsOf(path, props);
    if (f.id.empty()) return std::nullopt;
    std::string userPath;
    if (const auto user = value<sdbus::Struct<std::uint32_t, sdbus::ObjectPath>>(props, "User")) userPath = user->get<1>();
    if (!userPath.empty() && userPath != "/") {
        // A failed read of the runtime folder does not lose the session: for uid 1000 the fallback
        // below gives "/run/user/1000".
        if (const auto runtime = calls_.get(kService, userPath, kUserInterface, "RuntimePath",
                                            dbus::SystemBus::kDefaultCallTimeout)) {
            if (runtime->containsValueOfType<std::string>()) f.runtimePath = runtime->get<std::string>();
        }
    }
    // logind makes every user's runtime folder there; an older logind may not say so.
    if (f.runtimePath.empty()) f.runtimePath = "/run/user/" + std::to_string(f.uid);
    return f;
}

// Reads the whole list and each session's properties without the lock, then merges them into the
// table in one locked step. With tell set, new sessions are told as logons and those no longer
// listed are erased; without it, the first read fills the table and takes nothing away.
bool LogindSessions::reload(bool tell) {
    std::vector<sdbus::Struct<std::string, std::uint32_t, std::string, std::string, sdbus::ObjectPath>> list;
    dbus::BusReply r = calls_.call(kService, kManagerPath, kManager, "ListSessions", options_.read);
    if (!dbus::readReply(r, list)) {
        // A logind that owns its name but did not answer (slow at the machine's start, or hung) is
        // asked again, with a growing pause, until it answers or the stop; the bus gone or the stop
        // end that (the bus's return asks anew).
        std::optional<std::chrono::milliseconds> pause;
        if (r.status != dbus::BusReply::Status::NoBus && r.status != dbus::BusReply::Status::Cancelled) {
            bool owned = false;
            {
                std::lock_guard lock(mutex_);
                // Remembered so that the next read that succeeds can log that logind answered
                // after all.
                readFailed_ = true;
                owned = reachable_;
            }
            if (owned) pause = readAgain_->failed();
        }
        if (pause) {
            debug("user sessions: logind owns its name but did not list its sessions (" + r.describe() +
                  "); asked again in " + std::to_string(pause->count()) + " ms");
        } else {
            debug("user sessions: logind did not list its sessions: " + r.describe());
        }
        return false;
    }
    std::vector<SessionFacts> found;
    for (const auto& entry : list) {
        // A session can end between the list and this call; it then has no description and stays
        // out of found.
        if (auto f = fetch(entry.get<4>())) found.push_back(std::move(*f));
    }
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> present;
        for (const auto& f : found) {
            present.push_back(f.id);
            if (std::find(removed_.begin(), removed_.end(), f.id) != removed_.end()) continue;
            const auto it = numbers_.find(f.id);
            if (it == numbers_.end()) {
                // What a first read finds before settle has finished is the state at start-up and
                // is not told as a change.
                insertLocked(f, tell || looked_, changes);
            } else {
                // numbers_ and sessions_ gain and lose their entries together in insertLocked and
                // eraseLocked, so at() finds the number.
                applyLocked(sessions_.at(it->second), f, changes);
            }
        }
        sessionsRead_ = true;
        known_ = true;
        // Sessions that went while logind was away; a first read (while signals may already add
        // sessions beside it) removes nothing.
        if (tell) {
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                const bool kept = std::find(present.begin(), present.end(), it->second.facts.id) != present.end();
                // The next position is taken before the erase, which invalidates the current
                // iterator.
                auto next = std::next(it);
                if (!kept) eraseLocked(it, changes);
                it = next;
            }
        }
    }
    // Listeners run with mutex_ free, so they may ask this object about sessions without a
    // deadlock.
    deliver(changes);
    answered_.notify_all();  // who is logged on is known now
    readAgain_->reset();
    bool late = false;
    {
        std::lock_guard lock(mutex_);
        late = std::exchange(readFailed_, false);
    }
    if (late) debug("user sessions: logind answered; its sessions were read");
    return true;
}

void LogindSessions::onSessionNew(const std::string& id, const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        // This check saves the calls to logind for a session that is already known or already
        // gone. It is repeated after fetch because the lock was free in between.
        if (numbers_.count(id) || std::find(removed_.begin(), removed_.end(), id) != removed_.end()) return;
    }
    const auto facts = fetch(path);
    if (!facts) return;
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        if (numbers_.count(id) || std::find(removed_.begin(), removed_.end(), id) != removed_.end()) return;
        insertLocked(*facts, true, changes);
    }
    deliver(changes);
}

void LogindSessions::onSessionRemoved(const std::string& id) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        // The id is remembered even when the table does not hold it, so a SessionNew still being
        // handled or an older list cannot add the session later. Each id is kept once, and the
        // 257th pushes out the oldest.
        if (std::find(removed_.begin(), removed_.end(), id) == removed_.end()) {
            removed_.push_back(id);
            if (removed_.size() > kRemovedKept) removed_.pop_front();
        }
        const auto n = numbers_.find(id);
        if (n == numbers_.end()) return;
        eraseLocked(sessions_.find(n->second), changes);
    }
    deliver(changes);
}

// A failed call and an answer that is not a string both give nullopt; the callers decide what not
// knowing means.
std::optional<std::string> LogindSessions::readState(const std::string& path) {
    dbus::BusReply failure;
    const auto v = calls_.get(kService, path, kSessionInterface, "State", dbus::SystemBus::kDefaultCallTimeout, &failure);
    if (!v || !v->containsValueOfType<std::string>()) {
        debug("user sessions: logind did not tell the state of " + path + (v ? "" : ": " + failure.describe()));
        return std::nullopt;
    }
    return v->get<std::string>();
}

// Asks logind for the state now instead of trusting the table. No answer counts as not logged on,
// so that no token or process start rests on a guess, but it leaves the table alone. Must be
// called without mutex_, as it makes a D-Bus call.
bool LogindSessions::stillLoggedOn(const std::string& path) {
    const auto state = readState(path);
    if (state && *state != "closing") return true;
    if (!state) return false;
    // The logoff is told on the backend's thread, as every change.
    post([this, path, closing = *state] {
        Changes changes;
        {
            std::lock_guard lock(mutex_);
            // The session is looked up again when the task runs, since it may have been erased
            // after the question was asked.
            if (Tracked* t = byPathLocked(path)) {
                SessionFacts next = t->facts;
                // Only the state differs from the tracked facts, so applyLocked adds a Logoff and
                // no other change, and nothing if the logoff was told before.
                next.state = closing;
                applyLocked(*t, next, changes);
            }
        }
        deliver(changes);
    });
    return false;
}

void LogindSessions::onPropertiesChanged(const std::string& path, const std::map<std::string, std::string>& strings,
                                         const std::map<std::string, bool>& flags, bool invalidated) {
    // Properties named without their value are read again, the whole session at once.
    std::optional<SessionFacts> fresh;
    // If this read fails, fresh stays empty, and the tracked facts with the signal's own values
    // are used instead.
    if (invalidated) fresh = fetch(path);
    // A logout shows as Active going false at most: the State it says nothing of is read with it.
    std::optional<std::string> state;
    if (!fresh && flags.count("Active")) state = readState(path);
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        Tracked* t = byPathLocked(path);
        if (!t) return;
        // The signal's values are laid over a complete set of facts, so properties it does not
        // name keep their value.
        SessionFacts next = fresh ? *fresh : t->facts;
        for (const auto& [name, v] : strings) {
            if (name == "State") next.state = v;
            if (name == "Type") next.type = v;
            if (name == "Class") next.cls = v;
            if (name == "Display") next.display = v;
            if (name == "Desktop") next.desktop = v;
        }
        // The state just asked for was read after the signal was sent, so it overrides a State
        // that the signal carried.
        if (state) next.state = *state;
        for (const auto& [name, v] : flags) {
            if (name == "Active") next.active = v;
            if (name == "LockedHint") next.lockedHint = v;
            if (name == "Remote") next.remote = v;
        }
        applyLocked(*t, next, changes);
    }
    deliver(changes);
}

void LogindSessions::onLockRequest(const std::string& path, bool lock) {
    Changes changes;
    {
        std::lock_guard guard(mutex_);
        Tracked* t = byPathLocked(path);
        if (!t) return;
        // A Lock signal is often followed by LockedHint turning true; setLockedLocked ignores a
        // state that is already set, so listeners hear one Lock.
        setLockedLocked(*t, lock, changes);
    }
    deliver(changes);
}

void LogindSessions::onOwnerChanged(bool present) {
    bool was;
    bool first;
    {
        std::lock_guard lock(mutex_);
        was = reachable_;
        // ownerKnown_ is set at the end, after the first reload, while ownerHeard_ is set at once.
        // settle waits for the two in turn, so it returns with the sessions read or the attempt
        // failed, unless its time runs out.
        first = !ownerKnown_;
        reachable_ = present;
        if (!present) known_ = true;  // no logind: nobody is logged on
        if (!ownerHeard_) ownerHeardAt_ = std::chrono::steady_clock::now();
        ownerHeard_ = true;
        // A logind that has come back has listed nothing yet, so sessionsRead turns false until
        // the reload below succeeds.
        sessionsRead_ = false;
    }
    readAgain_->reset();
    answered_.notify_all();
    if (!present) {
        // A restarted logind keeps its sessions: the table stays until it is back.
        if (was) debug("user sessions: logind left the system bus; the sessions last seen stay until it is back");
    } else {
        if (!was && !first) debug("user sessions: logind is on the system bus");
        // The first answer fills the table quietly; on later returns the list is compared with the
        // table, and sessions that went in the meantime are told as logoffs.
        reload(!first);
    }
    if (first) {
        {
            std::lock_guard lock(mutex_);
            ownerKnown_ = true;
        }
        answered_.notify_all();
    }
}

// ---- the table ----

std::uint32_t LogindSessions::numberFor(const std::string& id) {
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    // logind's own number is used when the whole id is a free decimal number: "3" gives 3. "c1"
    // and "12a" are not numbers to the end, and "03" beside a running "3" would collide, so these
    // get a number of the service's own.
    if (ec == std::errc() && end == id.data() + id.size() && n > 0 && n < 0x80000000u && !sessions_.count(n)) return n;
    while (sessions_.count(nextOwnNumber_) || nextOwnNumber_ == kNoSession) {
        nextOwnNumber_ = nextOwnNumber_ == 0xFFFFFFFEu ? 0x80000000u : nextOwnNumber_ + 1;
    }
    return nextOwnNumber_++;
}

LogindSessions::Tracked* LogindSessions::byPathLocked(const std::string& path) {
    for (auto& [number, t] : sessions_) {
        // The pointer leads into the map and is good only while mutex_ is held and the session is
        // not erased.
        if (t.facts.path == path) return &t;
    }
    return nullptr;
}

void LogindSessions::insertLocked(const SessionFacts& facts, bool tell, Changes& changes) {
    Tracked t;
    t.facts = facts;
    t.number = numberFor(facts.id);
    // The lock state starts from logind's hint without a Lock being told. A session that is
    // closing already goes in as logged off and is not announced as a Logon.
    t.locked = facts.lockedHint;
    t.loggedOff = facts.state == "closing";
    numbers_[facts.id] = t.number;
    if (tell && facts.userSession() && !t.loggedOff) changes.push_back({SessionChangeKind::Logon, t.number});
    sessions_[t.number] = std::move(t);
}

void LogindSessions::eraseLocked(std::map<std::uint32_t, Tracked>::iterator it, Changes& changes) {
    if (it == sessions_.end()) return;
    const Tracked& t = it->second;
    // A session that went through "closing" has had its Logoff told, so its removal adds none; one
    // that vanishes without that state gets it here.
    if (t.facts.userSession() && !t.loggedOff) changes.push_back({SessionChangeKind::Logoff, t.number});
    // t refers to the entry about to be erased, so its id has to be used before sessions_.erase.
    numbers_.erase(t.facts.id);
    sessions_.erase(it);
}

void LogindSessions::setLockedLocked(Tracked& t, bool locked, Changes& changes) {
    // A repeated request and one for a logged-off session change nothing. For sessions that are
    // not a user's the state is recorded but not told.
    if (t.locked == locked || t.loggedOff) return;
    t.locked = locked;
    if (t.facts.userSession()) changes.push_back({locked ? SessionChangeKind::Lock : SessionChangeKind::Unlock, t.number});
}

// Compares the new facts with the old, stores them and adds a change for each difference that
// listeners care about. If one update turns Active off and sets "closing", the result is
// ConsoleDisconnect and then Logoff, because loggedOff is set last.
void LogindSessions::applyLocked(Tracked& t, const SessionFacts& next, Changes& changes) {
    const SessionFacts before = t.facts;
    t.facts = next;
    // The id and the path are what numbers_ and byPathLocked find the session by, so facts from a
    // reply cannot change them.
    t.facts.id = before.id;
    t.facts.path = before.path;
    if (!t.facts.seat.empty() && before.active != next.active && !t.loggedOff) {
        changes.push_back({next.active ? SessionChangeKind::ConsoleConnect : SessionChangeKind::ConsoleDisconnect, t.number});
    }
    // Only a change of the hint counts. Otherwise a desktop that locks on the Lock signal without
    // setting LockedHint would appear unlocked at its next property change.
    if (before.lockedHint != next.lockedHint) setLockedLocked(t, next.lockedHint, changes);
    // loggedOff is not cleared here when the state later changes back, so a session is logged off
    // at most once.
    if (next.state == "closing" && !t.loggedOff) {
        t.loggedOff = true;
        if (t.facts.userSession()) changes.push_back({SessionChangeKind::Logoff, t.number});
    }
}

// ---- listeners ----

int LogindSessions::addChangeListener(std::function<void(const SessionChange&)> listener) {
    std::lock_guard lock(listenerMutex_);
    const int id = nextListener_++;
    // The shared pointer lets deliver keep the function alive while it runs, even if the listener
    // is removed meanwhile.
    listeners_[id] = std::make_shared<std::function<void(const SessionChange&)>>(std::move(listener));
    return id;
}

void LogindSessions::removeChangeListener(int id) {
    std::unique_lock lock(listenerMutex_);
    listeners_.erase(id);
    // A listener that removes itself must not wait for its own end. Other callers wait until it
    // has returned, so what it uses can be freed afterwards, unless the wait ran out and was
    // logged.
    if (running_ != id || runningOn_ == std::this_thread::get_id()) return;
    if (!listenerIdle_.wait_for(lock, kListenerWait, [&] { return running_ != id; })) {
        debug("user sessions: a session-change listener still runs after " + std::to_string(kListenerWait.count()) + " s");
    }
}

// Calls the listeners one by one without holding a lock. running_ has room for one id, so
// deliveries must not overlap; here they come from tasks on the backend's thread.
void LogindSessions::deliver(const Changes& changes) {
    for (const auto& change : changes) {
        std::vector<int> ids;
        {
            std::lock_guard lock(listenerMutex_);
            for (const auto& [id, fn] : listeners_) ids.push_back(id);
        }
        for (const int id : ids) {
            std::shared_ptr<std::function<void(const SessionChange&)>> fn;
            {
                std::lock_guard lock(listenerMutex_);
                // Each id is looked up again just before its call, so a listener removed by an
                // earlier one is not called any more.
                const auto it = listeners_.find(id);
                if (it == listeners_.end()) continue;
                fn = it->second;
                running_ = id;
                runningOn_ = std::this_thread::get_id();
            }
            (*fn)(change);
            {
                std::lock_guard lock(listenerMutex_);
                // 0 stands for no listener running; removeChangeListener waits for running_ to
                // leave its id.
                running_ = 0;
                runningOn_ = {};
            }
            listenerIdle_.notify_all();
        }
    }
}

// ---- ISessions ----

bool LogindSessions::enumerateSessions(std::vector<SessionInfo>& out, std::uint32_t& /*error*/) {
    std::lock_guard lock(mutex_);
    out.clear();
    for (const auto& [number, t] : sessions_) {
        SessionState state = SessionState::Disconnected;
        const SessionFacts& f = t.facts;
        // A session that is active but has no desktop, such as a text console, is reported as
        // Disconnected. A greeter is Connected as long as it is not closing, whether or not it is
        // on screen.
        if (f.desktopSession() && f.active && !t.loggedOff) {
            state = SessionState::Active;
        } else if (f.cls == "greeter" && !t.loggedOff) {
            state = SessionState::Connected;
        }
        // On seat0 the name is "Console"; elsewhere an x11 session with the id 5 is called
        // "x11#5", and one without a type "session#5".
        const std::string name = f.seat == "seat0" ? std::string("Console") : (f.type.empty() ? "session" : f.type) + "#" + f.id;
        out.push_back({number, name, state});
    }
    return true;
}

bool LogindSessions::querySessionState(std::uint32_t sessionId, SessionState& state, std::uint32_t& error) {
    std::vector<SessionInfo> all;
    enumerateSessions(all, error);
    for (const auto& s : all) {
        if (s.id == sessionId) {
            state = s.state;
            return true;
        }
    }
    error = winerr::kInvalidParameter;
    return false;
}

std::uint32_t LogindSessions::activeConsoleSessionId() {
    std::lock_guard lock(mutex_);
    for (const auto& [number, t] : sessions_) {
        // A greeter or a text console on seat0 counts as well, so the number does not promise a
        // user's desktop; queryUserToken makes that distinction.
        if (t.facts.seat == "seat0" && t.facts.active && !t.loggedOff) return number;
    }
    return kNoSession;
}

bool LogindSessions::issue(Token token, UserToken& out) {
    TokenHandle h;
    {
        std::lock_guard lock(mutex_);
        h = nextHandle_;
        // Handles go up by four, as Win32 handles are multiples of four.
        nextHandle_ += 4;
        // The token is stored before the UserToken is made, so the handle can be looked up as soon
        // as someone holds it.
        tokens_[h] = std::move(token);
    }
    out = UserToken(*this, h);
    return true;
}

std::optional<LogindSessions::Token> LogindSessions::tokenLocked(TokenHandle h) const {
    const auto it = tokens_.find(h);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

std::optional<LogindSessions::Token> LogindSessions::tokenOf(const UserToken& token, std::uint32_t& error) const {
    std::lock_guard lock(mutex_);
    // The caller gets a copy it can use without the lock. It holds the facts from the time the
    // token was issued, not the session's present ones.
    auto t = tokenLocked(token.get());
    if (!t) error = winerr::kInvalidHandle;
    return t;
}

bool LogindSessions::accountFolder(std::uint32_t uid, int folderId, std::filesystem::path& out,
                                   std::uint32_t& error) const {
    const auto account = options_.account(uid);
    // An account without an absolute home gives no folder, since the path would otherwise depend
    // on the service's working folder.
    if (!account || account->home.empty() || !account->home.is_absolute()) {
        error = winerr::kFileNotFound;
        return false;
    }
    const auto relative = homeFolder(folderId, account->home, readUserDirs(account->home));
    if (!relative) {
        error = winerr::kInvalidParameter;
        return false;
    }
    // As the desktop system's profile folders, they exist once they are asked for; only folders
    // of the account count, so the service never writes for a user where the user pointed a link.
    return folderBelow(account->home, *relative, account->uid, out, error);
}

bool LogindSessions::queryUserToken(std::uint32_t sessionId, UserToken& out, std::uint32_t& error) {
    Token token;
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) {
            error = winerr::kInvalidParameter;
            return false;
        }
        // Only a user's graphical session on screen has a desktop for the programs started for
        // the user; one switched away from shows nothing until the user comes back to it.
        // Nor a session of root's: programs for the user never run with root's rights.
        if (!it->second.facts.desktopSession() || !it->second.facts.active || it->second.loggedOff ||
            it->second.facts.uid == 0) {
            error = winerr::kNoToken;
            return false;
        }
        // The token keeps the session's facts as well as its number, so checkProcessStart can
        // later tell whether the number still means the same session.
        token = {it->second.facts, sessionId, TokenKind::Primary};
    }
    // Logged off without a word from logind: no token.
    if (!stillLoggedOn(token.facts.path)) {
        error = winerr::kNoToken;
        return false;
    }
    return issue(std::move(token), out);
}

bool LogindSessions::duplicateToken(const UserToken& source, TokenKind kind, UserToken& out, std::uint32_t& error) {
    std::optional<Token> t = tokenOf(source, error);
    if (!t) return false;
    // The copy gets its own handle, so closing either token leaves the other usable.
    t->kind = kind;
    return issue(std::move(*t), out);
}

bool LogindSessions::closeToken(TokenHandle handle) {
    std::lock_guard lock(mutex_);
    // Closing an unknown handle, or the same one twice, gives false and changes nothing.
    return tokens_.erase(handle) == 1;
}

bool LogindSessions::tokenUserName(const UserToken& token, std::string& out, std::uint32_t& error) {
    // The user is the session's uid: the name is its account's, whatever name logind gives it.
    return tokenAccountName(token, out, error);
}

bool LogindSessions::tokenAccountName(const UserToken& token, std::string& out, std::uint32_t& error) {
    const auto t = tokenOf(token, error);
    if (!t) return false;
    const auto account = options_.account(t->facts.uid);
    if (!account || account->name.empty()) {
        error = winerr::kNoSuchLogonSession;
        return false;
    }
    out = account->name;
    return true;
}

bool LogindSessions::createEnvironmentBlock(const UserToken& token, std::vector<std::string>& out,
                                            std::uint32_t& error) {
    const auto t = tokenOf(token, error);
    if (!t) return false;
    const auto account = options_.account(t->facts.uid);
    if (!account) {
        error = winerr::kFileNotFound;
        return false;
    }
    const SessionFacts& f = t->facts;
    // The same machine's settings (ports, state folder) with HKCU meaning this user's hive.
    std::map<std::string, std::string> env = serviceSettingsEnvironment();
    env["HARBO_STATE_DIR"] = options_.stateDir.string();
    env["HARBO_USER"] = account->name;
    env["USER"] = account->name;
    env["LOGNAME"] = account->name;
    env["USERNAME"] = account->name;
    env["HOME"] = account->home.string();
    if (!account->shell.empty()) env["SHELL"] = account->shell;
    // A fixed path, not the one the service was started with.
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["XDG_SESSION_ID"] = f.id;
    if (!f.type.empty()) env["XDG_SESSION_TYPE"] = f.type;
    if (!f.cls.empty()) env["XDG_SESSION_CLASS"] = f.cls;
    if (!f.desktop.empty()) env["XDG_SESSION_DESKTOP"] = f.desktop;
    if (!f.seat.empty()) env["XDG_SEAT"] = f.seat;
    if (!f.runtimePath.empty()) {
        env["XDG_RUNTIME_DIR"] = f.runtimePath;
        // The user's bus lives in the runtime folder (systemd's dbus.socket of the user), when the
        // user has one: a program would otherwise wait for a bus that is not there.
        struct stat bus {};
        if (::stat((f.runtimePath + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode)) {
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + f.runtimePath + "/bus";
        }
    }
    if (!f.display.empty()) env["DISPLAY"] = f.display;
    // An X11 session gets DISPLAY alone. For Wayland the socket's name is looked for in the
    // runtime folder, and without a socket the variable is left out.
    if (f.type == "wayland") {
        if (const std::string wayland = waylandDisplay(f.runtimePath); !wayland.empty()) env["WAYLAND_DISPLAY"] = wayland;
    }
    // The operator's choice of Qt platform (offscreen on a machine without a screen).
    if (const char* qpa = std::getenv("QT_QPA_PLATFORM")) env["QT_QPA_PLATFORM"] = qpa;
    const std::string userDirs = readUserDirs(account->home);
    env["USERPROFILE"] = account->home.string();
    // Both ids have a fixed answer in homeFolder, so the optional is set. For the home /home/ann
    // this gives /home/ann/.config, and below /home/ann/.local/share.
    env["APPDATA"] = (account->home / *homeFolder(folderid::kAppData, account->home, userDirs)).string();
    env["LOCALAPPDATA"] = (account->home / *homeFolder(folderid::kLocalAppData, account->home, userDirs)).string();
    out.clear();
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return true;
}

bool LogindSessions::userFolder(const UserToken& token, int folderId, bool /*create*/, std::filesystem::path& out,
                                std::uint32_t& error) {
    const auto t = tokenOf(token, error);
    // The caller's wish to create has no effect here: accountFolder makes a missing folder in
    // either case.
    return t && accountFolder(t->facts.uid, folderId, out, error);
}

bool LogindSessions::ownFolder(int folderId, bool /*create*/, std::filesystem::path& out, std::uint32_t& error) {
    // A service that is not root runs as an ordinary account and uses that account's home, just as
    // userFolder does for a token's user.
    if (::geteuid() != 0) return accountFolder(static_cast<std::uint32_t>(::geteuid()), folderId, out, error);
    // The service under root is the machine's own account: its profile is the system profile
    // under the state folder, by which the service knows it runs as the system.
    const auto relative = profileFolder(folderId);
    if (!relative) {
        error = winerr::kInvalidParameter;
        return false;
    }
    if (options_.stateDir.empty()) {
        error = winerr::kFileNotFound;
        return false;
    }
    const std::filesystem::path profile = std::filesystem::path("Windows") / "System32" / "config" / "systemprofile";
    // An empty relative path asks for the profile itself. No owner is demanded here, unlike for a
    // user's folders.
    return folderBelow(options_.stateDir, relative->empty() ? profile : profile / *relative, std::nullopt, out, error);
}

bool LogindSessions::checkProcessStart(const UserToken& token, std::uint32_t& error) {
    const auto t = tokenOf(token, error);
    if (!t) return false;
    // A duplicate made with another kind cannot start a process; duplicateToken with Primary gives
    // one that can.
    if (t->kind != TokenKind::Primary) {
        error = kErrorBadTokenType;
        return false;
    }
    // The user must still be logged on in that session.
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(t->session);
        // A number can be given out again once its session is gone, so the id and the uid must
        // match too; otherwise an old token could start a program in someone else's session.
        if (it == sessions_.end() || it->second.facts.id != t->facts.id || it->second.facts.uid != t->facts.uid ||
            it->second.loggedOff) {
            error = winerr::kNoSuchLogonSession;
            return false;
        }
    }
    // logind says nothing when the session starts closing: its State now.
    if (!stillLoggedOn(t->facts.path)) {
        error = winerr::kNoSuchLogonSession;
        return false;
    }
    return true;
}

// Finds the control group of the token's session and opens its cgroup.procs for writing. An empty
// result is no error for the caller: the program then stays in the service's group, and from the
// systemd query on the reason goes to the debug log.
SessionGroup LogindSessions::sessionGroup(const UserToken& token) {
    std::uint32_t error = 0;
    const auto t = tokenOf(token, error);
    if (!t || !bus_) return {};
    std::string scope;
    {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(t->session);
        // Taken from the table and not from the token, so a session that has gone gives no scope.
        if (it != sessions_.end()) scope = it->second.facts.scope;
    }
    // Only a unit name logind gave for this session, never one read from elsewhere.
    if (scope.empty() || scope.find('/') != std::string::npos || scope.size() < 7 ||
        scope.compare(scope.size() - 6, 6, ".scope") != 0) {
        return {};
    }
    // The scope is captured by value because this function lives on in out.refused after the call
    // returns. It also holds this, so the result must not be used after the object is gone.
    auto stays = [this, scope](const std::string& why) {
        debug("user sessions: the program stays in the service's group, not in " + scope + ": " + why);
    };
    // systemd moves processes only into units that delegate their group (a session's scope does
    // not), so the program writes itself into the scope's group, as the kernel allows root;
    // systemd names the group.
    sdbus::ObjectPath unit;
    dbus::BusReply r = calls_.call(kSystemd, kSystemdPath, kSystemdManager, "GetUnit", kAttachTimeout,
                                   [&](sdbus::MethodCall& m) { m << scope; });
    if (!dbus::readReply(r, unit)) {
        stays(r.describe());
        return {};
    }
    const auto group = calls_.get(kSystemd, unit, "org.freedesktop.systemd1.Scope", "ControlGroup", kAttachTimeout);
    if (!group || !group->containsValueOfType<std::string>()) {
        stays("systemd names no control group for it");
        return {};
    }
    const std::string path = group->get<std::string>();
    // The group's name becomes part of a file path below cgroupRoot, so it must start with a slash
    // and have no step that begins with "..", which could lead out of that root.
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string::npos || path.find('\0') != std::string::npos) {
        stays("systemd named no usable control group");
        return {};
    }
    const std::string procs = options_.cgroupRoot.string() + path + "/cgroup.procs";
    SessionGroup out;
    // Opened now so that a missing or forbidden group is noticed before the program starts.
    // O_CLOEXEC keeps the descriptor from passing to the program through exec.
    out.procs = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (out.procs < 0) {
        stays(procs + ": " + std::strerror(errno));
        return {};
    }
    // Opening the file does not mean the kernel accepts the move; the write can still fail, and
    // this reports its error code with the same wording.
    out.refused = [stays, procs](int code) { stays(procs + ": " + std::strerror(code)); };
    return out;
}

}  // namespace platform::logind
