#include "SystemBus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/safe_files.h"
#include "platform/utf.h"

namespace platform::dbus {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusPath = "/org/freedesktop/DBus";
// Beyond a call's own time-out the bus library reports the missing answer itself; this is how much
// longer the caller waits for that report before it gives up on its own.
constexpr std::chrono::milliseconds kReportGrace{250};

// How long a bus daemon has to answer the first line of its handshake.
constexpr int kHandshakeMs = 1000;

// Whether the peer of a connected socket answers as a bus daemon does: the start of the EXTERNAL
// handshake gets a line back (OK or REJECTED) within kHandshakeMs. The bus library would wait far
// longer for a daemon that took the connection but never answers.
bool answersHandshake(int fd, std::string& why) {
    char uid[16];
    std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(::geteuid()));
    std::string hello(1, '\0');
    hello += "AUTH EXTERNAL ";
    static const char* digits = "0123456789abcdef";
    for (const char* c = uid; *c; ++c) {
        hello += digits[(static_cast<unsigned char>(*c) >> 4) & 0xF];
        hello += digits[static_cast<unsigned char>(*c) & 0xF];
    }
    hello += "\r\n";
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        why = std::strerror(errno);
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kHandshakeMs);
    char answer[64];
    if (ready <= 0 || ::recv(fd, answer, sizeof answer, 0) <= 0) {
        why = "it does not answer";
        return false;
    }
    return true;
}

// Whether some entry of a D-Bus address list could be a bus: a "unix:path=" entry whose socket
// takes a connection and answers as a bus daemon, or an entry of another kind (left to sd-bus).
bool isTimeout(const std::string& errorName) {
    return errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Timeout" ||
           errorName == "org.freedesktop.DBus.Error.TimedOut" || errorName == "System.Error.ETIMEDOUT";
}

// Whether the connection still runs. sd-bus gives its unique name only while it does: not once it
// began to close (a send that found the socket closed begins that at once, before the event thread
// has read the socket's end), nor after.
bool stillRuns(sdbus::IConnection& connection) {
    try {
        (void)connection.getUniqueName();
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

// An error met while the connection no longer runs is the bus gone, whatever sd-bus names it: a
// send that found the socket closed is named by the socket's errno ("Disconnected" for the first,
// ENOTCONN for later ones), and the calls still waiting as the connection closes end with a "no
// reply" of sd-bus's own. An error while it runs is the daemon's reply (or sd-bus's own time-out)
// and keeps its name, even one that reads like a lost connection.
void fail(BusReply& out, const std::string& name, const std::string& message, bool busGone) {
    if (busGone) {
        out.status = BusReply::Status::NoBus;
        out.errorName = "org.freedesktop.DBus.Error.Disconnected";
        out.errorMessage = "the system bus went away";
        return;
    }
    out.status = isTimeout(name) ? BusReply::Status::TimedOut : BusReply::Status::Failed;
    out.errorName = name;
    out.errorMessage = message;
}

std::uint64_t microseconds(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(us, 1000));
}

// The parts of a D-Bus address between the separators: its entries (';') or an entry's key=value
// pairs (','), empty ones included.
std::vector<std::string> parts(std::string_view text, char separator) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        out.emplace_back(text.substr(start, end - start));
        if (end == text.size()) return out;
        start = end + 1;
    }
}

// The descriptors of the sockets judgedAddress judged, held until the connection is made.
struct HeldSockets {
    std::vector<int> fds;
    HeldSockets() = default;
    HeldSockets(const HeldSockets&) = delete;
    HeldSockets& operator=(const HeldSockets&) = delete;
    ~HeldSockets() {
        for (const int fd : fds) ::close(fd);
    }
};

// The system bus address as it may be used: each entry's socket judged (openSocketSafeFor root
// and the service's own account: it and the folders and links on its way are theirs alone, so
// nobody else made it or can put another in its place) and named by its descriptor, held in
// `held`, so the connection reaches the very socket judged. An entry whose socket is not there is
// left out (`absent` says why), as a bus that does not answer is. An entry that another account
// could have made, or of a kind whose maker cannot be told (an abstract socket name, which any
// account may take once it is free; a TCP port; a program to run), refuses the whole address:
// nullopt, and `refused` names the entry and the account. So does a path holding a NUL byte,
// which the system would read as the shorter path before it. What `refused` and `absent` say holds
// an entry as the address writes it and a path as the address would write it (utf::percentEscaped:
// '%' kept in what the address wrote, escaped in a path decoded from it), never their raw bytes.
std::optional<std::string> judgedAddress(const std::string& address, HeldSockets& held, std::string& refused,
                                         std::string& absent) {
    const auto refuse = [&](const std::string& why) {
        refused = why;
        return std::nullopt;
    };
    const auto written = [](const std::string& entry) { return utf::percentEscaped(entry, utf::Percent::Kept); };
    const auto account = static_cast<std::uint32_t>(::geteuid());
    const std::string unknown = ": no socket named by its path (unix:path=), whose maker can be told";
    std::string out;
    for (const std::string& entry : parts(address, ';')) {
        if (entry.empty()) continue;
        const std::string unix = "unix:";
        if (entry.compare(0, unix.size(), unix) != 0) return refuse(written(entry) + unknown);
        std::optional<std::string> path;
        std::string rest;
        for (const std::string& pair : parts(std::string_view(entry).substr(unix.size()), ',')) {
            const std::size_t eq = pair.find('=');
            const std::string key = pair.substr(0, eq);
            if (key == "path" && eq != std::string::npos && !path) {
                path = utf::percentDecoded(pair.substr(eq + 1));
                if (!path || path->empty() || path->front() != '/') return refuse(written(entry) + ": not an absolute socket path");
                if (path->find('\0') != std::string::npos) return refuse(written(entry) + ": a NUL byte in its socket path");
            } else if (key == "guid" && eq != std::string::npos) {
                rest += "," + pair;
            } else if (key == "abstract") {
                return refuse(written(entry) + ": an abstract socket name, which any account may take once it is free");
            } else {
                return refuse(written(entry) + unknown);
            }
        }
        if (!path) return refuse(written(entry) + unknown);
        std::string why;
        const int fd = platform::openSocketSafeFor(*path, account, &why);
        if (fd < 0) {
            struct stat st {};
            if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) {
                absent = utf::percentEscaped(why, utf::Percent::Escaped);
                continue;
            }
            return refuse(utf::percentEscaped(why, utf::Percent::Escaped));
        }
        held.fds.push_back(fd);
        out += (out.empty() ? "" : ";") + std::string("unix:path=/proc/self/fd/") + std::to_string(fd) + rest;
    }
    return out;
}

std::string ownerRule(const std::string& name) {
    return std::string("type='signal',sender='") + SystemBus::kBusName + "',path='" + kBusPath + "',interface='" +
           SystemBus::kBusName + "',member='NameOwnerChanged',arg0='" + name + "'";
}

}  // namespace

bool mayReach(const std::string& address, std::string& why) {
    for (const std::string& entry : parts(address, ';')) {
        if (entry.empty()) continue;
        const std::string prefix = "unix:path=";
        if (entry.compare(0, prefix.size(), prefix) != 0) return true;
        std::string path = entry.substr(prefix.size());
        path = path.substr(0, path.find(','));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof sa.sun_path) {
            why = "not a socket path";
            continue;
        }
        std::memcpy(sa.sun_path, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        if (!ok) why = std::strerror(errno);
        if (ok) ok = answersHandshake(fd, why);
        ::close(fd);
        if (ok) return true;
    }
    if (why.empty()) why = "no address";
    return false;
}

bool BusReply::serviceAbsent() const {
    if (status == Status::NoBus) return true;
    if (status != Status::Failed) return false;
    return errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           errorName == "org.freedesktop.DBus.Error.Disconnected";
}

std::string BusReply::describe() const {
    switch (status) {
        case Status::Ok: return "ok";
        case Status::TimedOut: return "no answer in time";
        case Status::NoBus: return "no system bus";
        case Status::Cancelled: return "the service stops";
        case Status::Failed: break;
    }
    return errorMessage.empty() ? errorName : errorName + ": " + errorMessage;
}

// ---- the parts ----

// One connection and what is installed on it. The connection goes last: the matches, objects
// and the event thread go before it.
struct SystemBus::Link {
    std::unique_ptr<sdbus::IConnection> connection;
    std::string uniqueName;
    // Installed under structMutex_.
    std::map<std::string, sdbus::Slot> ownerSlots;
    std::map<std::uint64_t, sdbus::Slot> slots;
    std::map<std::uint64_t, std::unique_ptr<sdbus::IObject>> objects;
    std::thread loop;
    bool ended = false;  // under mutex_: the event loop ended by itself (the connection was lost)
    std::string endReason;

    ~Link() {
        objects.clear();
        slots.clear();
        ownerSlots.clear();
        // The loop was joined by whoever retired the link; a link is never dropped on its own loop.
        if (loop.joinable()) {
            try {
                connection->leaveEventLoop();
            } catch (const sdbus::Error&) {
            }
            if (loop.get_id() != std::this_thread::get_id()) loop.join();
        }
    }
};

// One synchronous call waiting for its answer.
struct SystemBus::Waiter {
    std::string destination;
    std::mutex mutex;
    std::condition_variable done;
    bool arrived = false;
    bool cancelled = false;
    bool busGone = false;  // the error came as the connection closed
    bool sent = false;     // under SystemBus::mutex_: the bus library took the call
    BusReply::Status cancelStatus = BusReply::Status::NoBus;
    std::string cancelName, cancelMessage;
    std::optional<sdbus::Error> error;
    sdbus::MethodReply reply;

    void arrive(sdbus::MethodReply& r, const sdbus::Error* e, bool gone) {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        if (e) {
            error = *e;
            busGone = gone;
        } else {
            reply = r;
        }
        arrived = true;
        done.notify_all();
    }
    void cancel(BusReply::Status status, const std::string& name, const std::string& message) {
        std::lock_guard lock(mutex);
        if (arrived || cancelled) return;
        cancelled = true;
        cancelStatus = status;
        cancelName = name;
        cancelMessage = message;
        done.notify_all();
    }
    // Under mutex, once cancelled: what ended the wait.
    void endedAs(BusReply& out) const {
        out.status = cancelStatus;
        out.errorName = cancelName;
        out.errorMessage = cancelMessage;
    }
};

// One asynchronous call, or the proxy of an answered call on its way out: a proxy is dropped only
// on a later entry of the event thread (or once no event thread runs), never while its reply
// handler may still be running.
struct SystemBus::AsyncCall {
    std::shared_ptr<Link> link;
    std::unique_ptr<sdbus::IProxy> proxy;  // after link: goes first
    Answer answer;
    std::string destination;
};

struct SystemBus::Subscription {
    std::string daemon;
    std::string rule;
    std::shared_ptr<const Reader> reader;
};

struct SystemBus::Export {
    std::string path;
    Setup setup;
};

struct SystemBus::OwnerEntry {
    std::string owner;
    bool known = false;
    std::uint64_t signals = 0;  // owner changes heard (or the bus lost): answers asked before are older
    int followers = 0;
};

// A callback that runs on a copy of the table, outside the lock its removal takes: removal marks it
// gone under running, so a copy taken before the removal never calls it afterwards, and it waits
// for a call under way. Recursive: a callback may drop its own registration.
struct SystemBus::Callback {
    std::recursive_mutex running;
    bool removed = false;  // under running

    // Calls fn unless the registration was dropped.
    template <typename F>
    void runUnlessRemoved(F&& fn) {
        std::lock_guard lock(running);
        if (!removed) fn();
    }
    // After it returns the callback is not running and does not run again.
    void markRemoved() {
        std::lock_guard lock(running);
        removed = true;
    }
};

struct SystemBus::OwnerWatcher : Callback {
    std::string name;
    std::shared_ptr<const OwnerChanged> changed;
    bool toldAny = false;
    std::string told;
};

struct SystemBus::StopCallback : Callback {
    std::function<void()> fn;
};

// ---- Registration ----

SystemBus::Registration::Registration(Registration&& other) noexcept
    : bus_(std::exchange(other.bus_, nullptr)), id_(std::exchange(other.id_, 0)) {}

SystemBus::Registration& SystemBus::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        bus_ = std::exchange(other.bus_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

SystemBus::Registration::~Registration() { reset(); }

void SystemBus::Registration::reset() {
    if (SystemBus* bus = std::exchange(bus_, nullptr)) bus->remove(id_);
    id_ = 0;
}

// ---- the connection ----

SystemBus::SystemBus(std::string address, Log log) : address_(std::move(address)), log_(std::move(log)) {}

std::shared_ptr<SystemBus::Link> SystemBus::connect(const std::string& address, std::string& error) {
    HeldSockets held;
    std::string refused;
    std::string why;
    const auto judged = judgedAddress(address, held, refused, why);
    // The address comes from the environment: its lines name it as it is written, escaped.
    const std::string named = utf::percentEscaped(address, utf::Percent::Kept);
    if (!judged) {
        error = "the system bus at " + named + " is refused: " + refused + " (a system bus must be a socket that only " +
                platform::onlyWho(static_cast<std::uint32_t>(::geteuid())) + " can have made, its folders included)";
        return nullptr;
    }
    if (judged->empty() || !mayReach(*judged, why)) {
        error = "cannot connect to the system bus at " + named + ": " + (why.empty() ? "no address" : why);
        return nullptr;
    }
    try {
        auto link = std::make_shared<Link>();
        // sd-bus connects to the address as a client of that bus, whatever its kind: a test's
        // private daemon and the machine's system bus alike. The socket is the one judged.
        link->connection = sdbus::createSessionBusConnectionWithAddress(*judged);
        // A service that never answers must not hold a caller for sd-bus's default 25 s.
        link->connection->setMethodCallTimeout(kDefaultCallTimeout);
        link->uniqueName = link->connection->getUniqueName();
        return link;
    } catch (const sdbus::Error& e) {
        error = "cannot connect to the system bus at " + named + ": " + e.getMessage();
    } catch (const std::exception& e) {
        error = "cannot connect to the system bus at " + named + ": " + e.what();
    }
    return nullptr;
}

std::unique_ptr<SystemBus> SystemBus::open(const std::string& address, std::string& error, Log log) {
    // The bus library makes the message that holds every variant value through one object of its
    // own, made on first use; made here, before the backends' threads start, it is there for all
    // of them (made by two threads at once, the race detector could not see the library's guard).
    { const sdbus::Variant first(std::uint32_t{0}); }
    auto link = connect(address, error);
    if (!link) return nullptr;
    std::unique_ptr<SystemBus> bus(new SystemBus(address, std::move(log)));
    bus->current_ = link;
    bus->startLoop(link);
    bus->keeper_ = std::thread([b = bus.get()] { b->keep(); });
    return bus;
}

SystemBus::~SystemBus() {
    stopEventLoop();
    std::shared_ptr<Link> link;
    std::vector<std::shared_ptr<AsyncCall>> drop;
    {
        std::lock_guard lock(mutex_);
        link = std::move(current_);
        drop.swap(retired_);
        for (auto& [id, call] : asyncCalls_) drop.push_back(call);
        asyncCalls_.clear();
    }
    drop.clear();
    link.reset();
}

void SystemBus::startLoop(const std::shared_ptr<Link>& link) {
    Link* raw = link.get();
    link->loop = std::thread([this, raw] { runLoop(raw); });
}

void SystemBus::runLoop(Link* link) {
    eventThread_.store(std::this_thread::get_id());
    std::string why;
    try {
        link->connection->enterEventLoop();
        return;  // left on purpose
    } catch (const sdbus::Error& e) {
        why = e.getName() + ": " + e.getMessage();
    } catch (const std::exception& e) {
        why = e.what();
    }
    {
        std::lock_guard lock(mutex_);
        link->ended = true;
        link->endReason = why;
    }
    keeperWake_.notify_all();
}

bool SystemBus::connected() const {
    std::lock_guard lock(mutex_);
    return liveLinkLocked() != nullptr;
}

std::string SystemBus::uniqueName() const {
    std::lock_guard lock(mutex_);
    const auto link = liveLinkLocked();
    return link ? link->uniqueName : std::string();
}

bool SystemBus::onEventThread() const { return eventThread_.load() == std::this_thread::get_id(); }

std::shared_ptr<SystemBus::Link> SystemBus::liveLinkLocked() const {
    return stopped_ || !current_ || current_->ended ? nullptr : current_;
}

void SystemBus::log(const std::string& line) const {
    if (log_) log_(line);
}

bool SystemBus::hasOwner(const std::string& busName) {
    BusReply r = call(kBusName, kBusPath, kBusName, "NameHasOwner", kDefaultCallTimeout,
                      [&](sdbus::MethodCall& m) { m << busName; });
    bool owned = false;
    if (!r.ok()) return false;
    try {
        r.reply >> owned;
    } catch (const sdbus::Error&) {
        return false;
    }
    return owned;
}

// The thread that keeps the connection: when the event loop ends by itself (the bus went), every
// watched name reads as gone and the connection is made again, waiting longer after each failure.
void SystemBus::keep() {
    std::unique_lock lock(mutex_);
    for (;;) {
        keeperWake_.wait(lock, [&] { return stopped_ || (current_ && current_->ended); });
        if (stopped_) return;
        std::shared_ptr<Link> dead = current_;
        const std::string why = dead->endReason;
        lock.unlock();
        retire(dead, why);
        dead.reset();
        auto wait = kFirstRetry;
        bool back = false;
        while (!back) {
            lock.lock();
            if (keeperWake_.wait_for(lock, wait, [&] { return stopped_; })) return;
            lock.unlock();
            std::string error;
            auto link = connect(address_, error);
            if (link) {
                std::vector<std::string> names;
                {
                    std::lock_guard order(structMutex_);
                    try {
                        install(*link);
                    } catch (const sdbus::Error& e) {
                        log("system bus: the connection came back but could not be set up: " + e.getMessage());
                        link.reset();
                    }
                    if (link) {
                        std::lock_guard guard(mutex_);
                        if (!stopped_) {
                            current_ = link;
                            for (const auto& [name, entry] : owners_) names.push_back(name);
                            startLoop(link);
                            back = true;
                        }
                    }
                }
                if (back) {
                    log("system bus: connected again (" + link->uniqueName + ")");
                    askOwners(names);
                } else if (link) {
                    return;  // stopped meanwhile
                }
            }
            wait = std::min(wait * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry));
        }
        lock.lock();
    }
}

void SystemBus::install(Link& link) {
    std::vector<std::string> names;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Subscription>>> subscriptions;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Export>>> exports;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, entry] : owners_) {
            if (name != kBusName) names.push_back(name);
        }
        subscriptions.assign(subscriptions_.begin(), subscriptions_.end());
        exports.assign(exports_.begin(), exports_.end());
    }
    for (const auto& name : names) link.ownerSlots[name] = ownerSlot(link, name);
    for (const auto& [id, s] : subscriptions) {
        link.slots[id] = subscriptionSlot(link, s);
    }
    for (const auto& [id, e] : exports) {
        auto object = sdbus::createObject(*link.connection, e->path);
        e->setup(*object);
        object->finishRegistration();
        link.objects[id] = std::move(object);
    }
}

void SystemBus::retire(const std::shared_ptr<Link>& link, const std::string& why) {
    if (link->loop.joinable()) link->loop.join();
    std::vector<std::shared_ptr<OwnerWatcher>> tell;
    std::vector<std::shared_ptr<AsyncCall>> unanswered;
    std::vector<std::shared_ptr<AsyncCall>> drop;
    {
        std::lock_guard lock(mutex_);
        if (current_ == link) current_.reset();
        for (auto& [name, entry] : owners_) {
            entry->owner.clear();
            entry->known = true;
            ++entry->signals;
        }
        for (auto& [id, w] : watchers_) {
            if (!w->toldAny || !w->told.empty()) {
                w->toldAny = true;
                w->told.clear();
                tell.push_back(w);
            }
        }
        for (auto it = asyncCalls_.begin(); it != asyncCalls_.end();) {
            if (it->second->link == link) {
                unanswered.push_back(it->second);
                it = asyncCalls_.erase(it);
            } else {
                ++it;
            }
        }
        drop.swap(retired_);
    }
    cancelWaiters(BusReply::Status::NoBus, "org.freedesktop.DBus.Error.Disconnected", "the system bus went away",
                  nullptr);
    log("system bus: the connection was lost (" + why +
        "); the system services read as gone until it is back, and it is asked for again");
    // No event thread runs now: what it would run, runs here.
    for (const auto& w : tell) w->runUnlessRemoved([&] { (*w->changed)(std::string()); });
    for (const auto& call : unanswered) {
        BusReply r;
        r.status = BusReply::Status::NoBus;
        r.errorName = "org.freedesktop.DBus.Error.Disconnected";
        r.errorMessage = "the system bus went away";
        if (call->answer) call->answer(r);
    }
    unanswered.clear();
    drop.clear();
    std::lock_guard order(structMutex_);
    link->objects.clear();
    link->slots.clear();
    link->ownerSlots.clear();
}

// ---- the stop ----

void SystemBus::beginStop() {
    std::vector<std::shared_ptr<StopCallback>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        stopDeadline_ = Clock::now() + kStopBudget;
        for (const auto& [id, c] : stopCallbacks_) callbacks.push_back(c);
    }
    cancelWaiters(BusReply::Status::Cancelled, "org.freedesktop.DBus.Error.Disconnected", "the service stops", nullptr);
    for (const auto& c : callbacks) c->runUnlessRemoved([&] { c->fn(); });
}

bool SystemBus::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_ || stopped_;
}

SystemBus::Registration SystemBus::onStop(std::function<void()> fn) {
    bool now = false;
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        kinds_[id] = Kind::StopCallback;
        auto entry = std::make_shared<StopCallback>();
        entry->fn = fn;
        stopCallbacks_[id] = std::move(entry);
        now = stopping_;
    }
    if (now) fn();
    return Registration(this, id);
}

void SystemBus::stopEventLoop() {
    if (onEventThread()) {
        log("system bus: the event thread cannot stop itself");
        return;
    }
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(loopStopped_, true)) return;
        stopped_ = true;
        link = current_;
    }
    cancelWaiters(BusReply::Status::NoBus, "org.freedesktop.DBus.Error.Disconnected", "the system bus is closing",
                  nullptr);
    keeperWake_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    if (link && link->loop.joinable()) {
        try {
            link->connection->leaveEventLoop();
        } catch (const sdbus::Error&) {
            // The loop has already ended with the connection; nothing is left to stop.
        }
        link->loop.join();
    }
    // No event thread runs any more: answered calls' proxies can go, and unanswered calls will
    // get no answer.
    std::vector<std::shared_ptr<AsyncCall>> drop;
    {
        std::lock_guard lock(mutex_);
        drop.swap(retired_);
        for (auto& [id, call] : asyncCalls_) drop.push_back(call);
        asyncCalls_.clear();
    }
}

// ---- registrations ----

void SystemBus::followName(const std::string& name) {
    auto& entry = owners_[name];
    if (!entry) entry = std::make_shared<OwnerEntry>();
    ++entry->followers;
}

void SystemBus::unfollowName(const std::string& name) {
    const auto it = owners_.find(name);
    if (it == owners_.end()) return;
    if (--it->second->followers <= 0) owners_.erase(it);
}

sdbus::Slot SystemBus::ownerSlot(Link& link, const std::string& name) {
    return link.connection->addMatch(ownerRule(name), [this](sdbus::Message& m) {
        enterEventThread();
        // Only the bus daemon says who owns a name; anyone may send a signal that looks like it.
        const std::string sender = m.getSender();
        if (sender != kBusName) {
            if (!m.getDestination().empty()) noteForged(kBusName, sender);
            return;
        }
        std::string name, before, after;
        try {
            m >> name >> before >> after;
        } catch (const sdbus::Error&) {
            return;
        }
        applyOwner(name, after, true, 0);
    });
}

sdbus::Slot SystemBus::subscriptionSlot(Link& link, const std::shared_ptr<Subscription>& s) {
    return link.connection->addMatch(s->rule, [this, s](sdbus::Message& m) {
        enterEventThread();
        const std::string sender = m.getSender();
        switch (judge(s->daemon, sender)) {
            case Verdict::Believed: break;
            case Verdict::Unknown: return;
            case Verdict::Forged:
                // A broadcast the bus routed here for another rule (the library cannot check a
                // well-known sender itself) is no forgery: only a signal sent to this connection is.
                if (!m.getDestination().empty()) noteForged(s->daemon, sender);
                return;
        }
        try {
            (*s->reader)(m);
        } catch (const std::exception& e) {
            log("system bus: a signal of " + s->daemon + " could not be read: " + e.what());
        }
    });
}

SystemBus::Registration SystemBus::subscribe(const std::string& daemon, const std::string& rule, Reader reader) {
    if (onEventThread()) {
        log("system bus: a subscription cannot be made on the event thread");
        return {};
    }
    auto s = std::make_shared<Subscription>(Subscription{daemon, rule, std::make_shared<const Reader>(std::move(reader))});
    std::lock_guard order(structMutex_);
    std::uint64_t id;
    std::shared_ptr<Link> link;
    bool newName = false;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        kinds_[id] = Kind::Subscription;
        subscriptions_[id] = s;
        if (daemon != kBusName) {
            newName = !owners_.count(daemon);
            followName(daemon);
        }
        link = liveLinkLocked();
    }
    if (link) {
        try {
            if (newName) link->ownerSlots[daemon] = ownerSlot(*link, daemon);
            link->slots[id] = subscriptionSlot(*link, s);
        } catch (const sdbus::Error& e) {
            log("system bus: cannot follow " + daemon + "'s signals: " + e.getMessage());
        }
        if (newName) askOwner(daemon);
    }
    return Registration(this, id);
}

SystemBus::Registration SystemBus::watchOwner(const std::string& name, OwnerChanged changed) {
    if (onEventThread()) {
        log("system bus: an owner watch cannot be made on the event thread");
        return {};
    }
    auto w = std::make_shared<OwnerWatcher>();
    w->name = name;
    w->changed = std::make_shared<const OwnerChanged>(std::move(changed));
    std::lock_guard order(structMutex_);
    std::uint64_t id;
    std::shared_ptr<Link> link;
    bool newName = false;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        kinds_[id] = Kind::Watcher;
        watchers_[id] = w;
        newName = !owners_.count(name);
        followName(name);
        link = liveLinkLocked();
    }
    if (link) {
        if (newName) {
            try {
                link->ownerSlots[name] = ownerSlot(*link, name);
            } catch (const sdbus::Error& e) {
                log("system bus: cannot follow the owner of " + name + ": " + e.getMessage());
            }
        }
        // Every watcher's first answer: whoever owns the name now.
        askOwner(name);
    }
    return Registration(this, id);
}

SystemBus::Registration SystemBus::exportObject(const std::string& path, Setup setup) {
    if (onEventThread()) {
        log("system bus: " + path + " cannot be exported on the event thread");
        return {};
    }
    std::function<void(const std::string&, bool)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = exportHook_;
    }
    if (hook) hook(path, false);
    auto e = std::make_shared<Export>(Export{path, std::move(setup)});
    std::lock_guard order(structMutex_);
    std::uint64_t id;
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        kinds_[id] = Kind::Export;
        exports_[id] = e;
        link = liveLinkLocked();
    }
    if (hook) hook(path, true);
    if (link) {
        try {
            auto object = sdbus::createObject(*link->connection, path);
            e->setup(*object);
            object->finishRegistration();
            link->objects[id] = std::move(object);
        } catch (const sdbus::Error& error) {
            log("system bus: cannot export " + path + ": " + error.getMessage());
            std::lock_guard lock(mutex_);
            kinds_.erase(id);
            exports_.erase(id);
            return {};
        }
    }
    return Registration(this, id);
}

void SystemBus::setExportHook(std::function<void(const std::string& path, bool underWay)> hook) {
    std::lock_guard lock(mutex_);
    exportHook_ = std::move(hook);
}

void SystemBus::remove(std::uint64_t id) {
    if (onEventThread()) {
        // The library's connection lock is held here, and removing takes the registrations' order,
        // which a thread may hold while it waits for that lock.
        log("system bus: a registration was dropped on the event thread; it stays until the bus closes");
        return;
    }
    std::lock_guard order(structMutex_);
    std::shared_ptr<Callback> callback;
    std::shared_ptr<Link> link;
    std::string unfollowed;
    {
        std::lock_guard lock(mutex_);
        const auto kind = kinds_.find(id);
        if (kind == kinds_.end()) return;
        link = current_;
        std::string followed;
        switch (kind->second) {
            case Kind::Subscription: {
                const auto it = subscriptions_.find(id);
                if (it != subscriptions_.end()) {
                    if (it->second->daemon != kBusName) followed = it->second->daemon;
                    subscriptions_.erase(it);
                }
                break;
            }
            case Kind::Watcher: {
                const auto it = watchers_.find(id);
                if (it != watchers_.end()) {
                    callback = it->second;
                    followed = it->second->name;
                    watchers_.erase(it);
                }
                break;
            }
            case Kind::Export: exports_.erase(id); break;
            case Kind::StopCallback: {
                const auto it = stopCallbacks_.find(id);
                if (it != stopCallbacks_.end()) {
                    callback = it->second;
                    stopCallbacks_.erase(it);
                }
                break;
            }
        }
        kinds_.erase(kind);
        if (!followed.empty()) {
            unfollowName(followed);
            if (!owners_.count(followed)) unfollowed = followed;
        }
    }
    // What goes is destroyed outside the lock: the library waits for a handler of it that runs.
    if (link) {
        sdbus::Slot slot, owner;
        std::unique_ptr<sdbus::IObject> object;
        if (auto it = link->slots.find(id); it != link->slots.end()) {
            slot = std::move(it->second);
            link->slots.erase(it);
        }
        if (auto it = link->objects.find(id); it != link->objects.end()) {
            object = std::move(it->second);
            link->objects.erase(it);
        }
        if (!unfollowed.empty()) {
            if (auto it = link->ownerSlots.find(unfollowed); it != link->ownerSlots.end()) {
                owner = std::move(it->second);
                link->ownerSlots.erase(it);
            }
        }
    }
    // A callback that runs now ends before this returns, and a copy of the table taken before the
    // removal (an owner change, the bus lost, the stop) skips it from now on.
    if (callback) callback->markRemoved();
}

// ---- owners ----

void SystemBus::askOwners(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (name != kBusName) askOwner(name);
    }
}

void SystemBus::askOwner(const std::string& name) {
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = owners_.find(name);
        if (it == owners_.end()) return;
        seen = it->second->signals;
    }
    callAsync(kBusName, kBusPath, kBusName, "GetNameOwner", kDefaultCallTimeout,
              [name](sdbus::MethodCall& m) { m << name; },
              [this, name, seen](BusReply& r) {
                  std::string owner;
                  if (r.ok()) {
                      try {
                          r.reply >> owner;
                      } catch (const sdbus::Error&) {
                          return;
                      }
                  } else if (r.errorName != "org.freedesktop.DBus.Error.NameHasNoOwner") {
                      // No answer (the bus went, or is slow): the owner stays as last heard.
                      if (r.status != BusReply::Status::NoBus) {
                          log("system bus: who owns " + name + " is not known: " + r.describe());
                      }
                      return;
                  }
                  applyOwner(name, owner, false, seen);
              });
}

void SystemBus::applyOwner(const std::string& name, const std::string& owner, bool fromSignal,
                           std::uint64_t seenSignals) {
    std::vector<std::shared_ptr<OwnerWatcher>> tell;
    std::string now;
    bool left = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = owners_.find(name);
        if (it == owners_.end()) return;
        OwnerEntry& entry = *it->second;
        if (fromSignal) {
            left = entry.known && !entry.owner.empty() && entry.owner != owner;
            ++entry.signals;
            entry.owner = owner;
            entry.known = true;
        } else if (entry.signals == seenSignals) {
            // A signal heard since the question was asked is newer than its answer.
            entry.owner = owner;
            entry.known = true;
        }
        if (!entry.known) return;
        now = entry.owner;
        for (auto& [id, w] : watchers_) {
            if (w->name != name || (w->toldAny && w->told == now)) continue;
            w->toldAny = true;
            w->told = now;
            tell.push_back(w);
        }
    }
    // Calls to an owner that left get no answer from it any more.
    if (left) {
        cancelWaiters(BusReply::Status::Failed, "org.freedesktop.DBus.Error.ServiceUnknown", name + " left the bus",
                      &name);
    }
    for (const auto& w : tell) w->runUnlessRemoved([&] { (*w->changed)(now); });
}

std::string SystemBus::ownerOf(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(name);
    return it == owners_.end() ? std::string() : it->second->owner;
}

SystemBus::Verdict SystemBus::judge(const std::string& daemon, const std::string& sender) const {
    if (daemon == kBusName) return sender == kBusName ? Verdict::Believed : Verdict::Forged;
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(daemon);
    // Not known yet (the first answer about the owner is on its way): not believed, and no forgery
    // either; the backend reads the daemon's state once its owner is known.
    if (it == owners_.end() || !it->second->known) return Verdict::Unknown;
    if (!it->second->owner.empty() && it->second->owner == sender) return Verdict::Believed;
    return Verdict::Forged;
}

bool SystemBus::isFrom(const std::string& daemon, const sdbus::Message& message) const {
    return judge(daemon, message.getSender()) == Verdict::Believed;
}

bool SystemBus::isFrom(const std::string& daemon, const sdbus::IObject& object) const {
    const sdbus::Message* message = object.getCurrentlyProcessedMessage();
    return message && isFrom(daemon, *message);
}

std::uint64_t SystemBus::forgedDropped() const {
    std::lock_guard lock(mutex_);
    return forged_;
}

void SystemBus::noteForged(const std::string& daemon, const std::string& sender) {
    bool say = false;
    {
        std::lock_guard lock(mutex_);
        ++forged_;
        say = forgedSaid_.insert(daemon).second;
    }
    // Once per daemon: a process that floods the service with forged signals does not flood its log.
    if (say) {
        log("system bus: a signal claiming to come from " + daemon + " was sent by " + sender +
            ", which does not own that name; such signals are dropped (said once)");
    }
}

// ---- calls ----

void SystemBus::enterEventThread(const AsyncCall* running) {
    eventThread_.store(std::this_thread::get_id());
    dropRetired(running);
}

void SystemBus::dropRetired(const AsyncCall* running) {
    // Only on the event thread (or while none runs): no reply handler runs but the one of running,
    // whose proxy stays.
    std::vector<std::shared_ptr<AsyncCall>> drop;
    {
        std::lock_guard lock(mutex_);
        drop.swap(retired_);
        if (running) {
            const auto keep = std::find_if(drop.begin(), drop.end(), [&](const auto& c) { return c.get() == running; });
            if (keep != drop.end()) {
                retired_.push_back(std::move(*keep));
                drop.erase(keep);
            }
        }
    }
}

void SystemBus::cancelWaiters(BusReply::Status status, const std::string& name, const std::string& message,
                              const std::string* destination) {
    std::lock_guard lock(mutex_);
    for (const auto& w : waiters_) {
        if (!destination || w->destination == *destination) w->cancel(status, name, message);
    }
}

BusReply SystemBus::call(const std::string& destination, const std::string& path, const std::string& interface,
                         const std::string& method, std::chrono::milliseconds timeout, const Writer& writer) {
    BusReply out;
    if (onEventThread()) {
        bool say = false;
        {
            std::lock_guard lock(mutex_);
            say = !std::exchange(eventThreadCallSaid_, true);
        }
        if (say) log("system bus: a call to " + destination + " (" + method + ") on the bus's own thread was refused");
        out.status = BusReply::Status::Failed;
        out.errorName = "org.freedesktop.DBus.Error.Failed";
        out.errorMessage = "a call on the bus's event thread";
        return out;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->destination = destination;
    auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = liveLinkLocked();
        if (!link) return out;  // NoBus
        if (stopping_) deadline = std::min(deadline, stopDeadline_);
        if (waiters_.size() + asyncCalls_.size() + retired_.size() >= kMaxCalls) {
            out.status = BusReply::Status::TimedOut;
            out.errorMessage = "too many calls wait for the system bus";
            return out;
        }
        waiters_.insert(waiter);
    }
    struct Leave {
        SystemBus& bus;
        const std::shared_ptr<Waiter>& waiter;
        ~Leave() {
            std::lock_guard lock(bus.mutex_);
            bus.waiters_.erase(waiter);
        }
    } leave{*this, waiter};
    if (Clock::now() >= deadline) {
        out.status = BusReply::Status::TimedOut;
        return out;
    }
    auto holder = std::make_shared<AsyncCall>();
    holder->link = link;
    try {
        holder->proxy = sdbus::createProxy(*link->connection, destination, path);
        auto message = holder->proxy->createMethodCall(interface, method);
        if (writer) writer(message);
        holder->proxy->callMethod(
            message,
            [this, waiter, self = holder.get()](sdbus::MethodReply& reply, const sdbus::Error* error) {
                // This proxy may be waiting to go already (its caller gave up): it stays until later.
                enterEventThread(self);
                waiter->arrive(reply, error, error && !stillRuns(*self->link->connection));
            },
            microseconds(deadline - Clock::now()));
        {
            std::lock_guard lock(mutex_);
            waiter->sent = true;
        }
        bool answered = false;
        {
            std::unique_lock wait(waiter->mutex);
            waiter->done.wait_until(wait, deadline + kReportGrace, [&] { return waiter->arrived || waiter->cancelled; });
            answered = waiter->arrived && !waiter->cancelled;
            if (waiter->cancelled) {
                waiter->endedAs(out);
            } else if (!waiter->arrived) {
                out.status = BusReply::Status::TimedOut;
                // Too late from now on: an answer that comes is dropped with the waiter.
                waiter->cancelled = true;
            }
        }
        if (answered) {
            // Arrived: the event thread is done with the waiter. Its reply is taken without the
            // waiter's lock, since taking a message locks the bus library, which holds its own lock
            // while it runs the reply handler that takes the waiter's.
            if (waiter->error) {
                fail(out, waiter->error->getName(), waiter->error->getMessage(), waiter->busGone);
            } else {
                out.reply = waiter->reply;
                out.status = BusReply::Status::Ok;
            }
        }
    } catch (const sdbus::Error& e) {
        // Asked before the waiter's lock is taken: the event thread takes the bus library's lock
        // first, then the waiter's.
        const bool gone = !stillRuns(*link->connection);
        std::lock_guard lock(waiter->mutex);
        // A wait that the stop or the bus's loss ended already keeps what ended it.
        if (waiter->cancelled) {
            waiter->endedAs(out);
        } else {
            fail(out, e.getName(), e.getMessage(), gone);
        }
    }
    // The proxy goes on a later entry of the event thread: its reply handler may still be running.
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(holder));
    return out;
}

std::size_t SystemBus::callsUnderWay() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->sent; }));
}

bool SystemBus::callAsync(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& method, std::chrono::milliseconds timeout, const Writer& writer,
                          Answer answer, BusReply* refused) {
    auto refuse = [refused](BusReply::Status status, const std::string& name, const std::string& message) {
        if (refused) {
            refused->status = status;
            refused->errorName = name;
            refused->errorMessage = message;
        }
        return false;
    };
    auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(1));
    std::shared_ptr<Link> link;
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        link = liveLinkLocked();
        if (!link) return refuse(BusReply::Status::NoBus, "org.freedesktop.DBus.Error.Disconnected", "no system bus");
        if (stopping_) deadline = std::min(deadline, stopDeadline_);
        if (waiters_.size() + asyncCalls_.size() + retired_.size() >= kMaxCalls) {
            return refuse(BusReply::Status::Failed, "org.freedesktop.DBus.Error.LimitsExceeded", "too many calls under way");
        }
        id = nextId_++;
    }
    if (Clock::now() >= deadline) {
        return refuse(BusReply::Status::Cancelled, "org.freedesktop.DBus.Error.Timeout", "the service stops");
    }
    // The table holds the call (and its proxy) until its answer was handled; the reference held
    // here is never the last one while the reply handler may run.
    auto entry = std::make_shared<AsyncCall>();
    entry->link = link;
    entry->answer = std::move(answer);
    entry->destination = destination;
    bool listed = false;
    try {
        entry->proxy = sdbus::createProxy(*link->connection, destination, path);
        auto message = entry->proxy->createMethodCall(interface, method);
        if (writer) writer(message);
        {
            std::lock_guard lock(mutex_);
            listed = !stopped_ && current_ == link && !link->ended;
            if (listed) asyncCalls_[id] = entry;
        }
        if (!listed) return refuse(BusReply::Status::NoBus, "org.freedesktop.DBus.Error.Disconnected", "no system bus");
        entry->proxy->callMethod(
            message, [this, id](sdbus::MethodReply& reply, const sdbus::Error* error) { finishAsync(id, reply, error); },
            microseconds(deadline - Clock::now()));
        return true;
    } catch (const sdbus::Error& e) {
        bool mine = !listed;
        if (listed) {
            std::lock_guard lock(mutex_);
            mine = asyncCalls_.erase(id) > 0;
        }
        // Taken by the thread that noticed the bus going: that one answers it.
        if (!mine) return true;
        BusReply r;
        fail(r, e.getName(), e.getMessage(), !stillRuns(*link->connection));
        if (refused) *refused = std::move(r);
        return false;
    }
}

void SystemBus::finishAsync(std::uint64_t id, sdbus::MethodReply& reply, const sdbus::Error* error) {
    std::shared_ptr<AsyncCall> entry;
    {
        std::lock_guard lock(mutex_);
        const auto it = asyncCalls_.find(id);
        if (it != asyncCalls_.end()) {
            entry = std::move(it->second);
            asyncCalls_.erase(it);
        }
    }
    enterEventThread(entry.get());
    if (!entry) return;
    BusReply r;
    if (error) {
        fail(r, error->getName(), error->getMessage(), !stillRuns(*entry->link->connection));
    } else {
        r.reply = reply;
        r.status = BusReply::Status::Ok;
    }
    try {
        if (entry->answer) entry->answer(r);
    } catch (const std::exception& e) {
        log(std::string("system bus: an answer could not be handled: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(entry));
}

}  // namespace platform::dbus
