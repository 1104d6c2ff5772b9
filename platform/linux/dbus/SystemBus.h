#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace platform::dbus {

// The outcome of one call to a system service.
struct BusReply {
    enum class Status {
        Ok,
        Failed,     // the service answered with an error, or it is not on the bus
        TimedOut,   // no answer within the call's time-out
        NoBus,      // no system bus now (none at start, lost, or the backends are going)
        Cancelled,  // the service's stop ended the wait
    };
    Status status = Status::NoBus;
    std::string errorName;  // D-Bus error name when Failed
    std::string errorMessage;
    sdbus::MethodReply reply;  // when Ok

    bool ok() const { return status == Status::Ok; }
    // The service is not (or no longer) on the bus, or there is no bus at all.
    bool serviceAbsent() const;
    // A short text for logs: the error name and message, or what happened instead.
    std::string describe() const;
};

// The system bus as every backend of this machine's system services (BlueZ, NetworkManager,
// wpa_supplicant, logind, firewalld) uses it: one connection, followed and made again when it is
// lost, with one event thread.
//
// - Signals: a subscription names the daemon it believes (its well-known name). The owner table
//   follows who owns each such name through the bus daemon's own NameOwnerChanged (whose sender
//   must be exactly org.freedesktop.DBus); a message is handed to its reader only when its sender
//   is the unique name that owns the daemon's name now. Any other local process may send a
//   unicast signal to this connection: such messages are dropped, counted and said once.
// - Readers and owner callbacks run on the event thread, one at a time, in the bus's order. They
//   only read the message into plain values, update state under locks that nothing holds while
//   calling into the bus library, and post the rest to a thread of their backend's own
//   (CallbackThread): the library holds its connection lock while the event thread runs them.
// - Calls: call() waits for its answer on the calling thread, never longer than its time-out
//   (also when the event thread is gone); it is refused on the event thread. callAsync() answers
//   on the event thread. Calls under way end at once when the service's stop begins (Cancelled),
//   when the bus is lost (NoBus) or when the destination's owner leaves; calls made after the
//   stop began share kStopBudget, and one that gets no answer within it ends TimedOut: the stop's
//   own calls (a backend saying goodbye to its daemon) still get their short chance.
// - Exported objects of this process are kept here and answer on the event thread.
// - A lost connection (the bus daemon ended or restarted) is a state: every watched name reads as
//   gone (its watchers hear ""), calls fail at once, and a thread of its own connects again with a
//   bounded back-off. Once back, the subscriptions and exported objects are installed again and
//   every watched name is asked again (its watchers hear the owner), so the backends pick their
//   daemons up as when a daemon comes back.
// Whether a bus answers at the address (each unix:path entry: its socket takes a connection and
// answers the first step of D-Bus's handshake; other kinds of address are left to the library);
// false with why not. Asking sd-bus about a bus that is not there costs a connection object the
// library never frees, and one that does not answer holds the caller for the library's own
// time-out, so a bus that is not there is settled here before sd-bus is asked.
bool mayReach(const std::string& address, std::string& why);

class SystemBus {
public:
    using Log = std::function<void(const std::string&)>;
    using Reader = std::function<void(sdbus::Message&)>;
    using Setup = std::function<void(sdbus::IObject&)>;
    using Writer = std::function<void(sdbus::MethodCall&)>;
    using Answer = std::function<void(BusReply&)>;
    using OwnerChanged = std::function<void(const std::string& owner)>;

    // The bound of a call to a system service unless the caller's own wait is shorter: a service
    // that hangs costs the caller this much, never more.
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{5000};
    // Calls made once the service's stop began share this much time from its beginning.
    static constexpr std::chrono::milliseconds kStopBudget{1000};
    // The most calls under way at once (synchronous and asynchronous together).
    static constexpr std::size_t kMaxCalls = 512;
    // Waits between attempts to connect again: the first, doubled up to the longest.
    static constexpr std::chrono::milliseconds kFirstRetry{250};
    static constexpr std::chrono::milliseconds kLongestRetry{8000};
    // The bus daemon's name: the sender of its own signals.
    static constexpr const char* kBusName = "org.freedesktop.DBus";

    // Connects to the bus at address (a D-Bus address such as "unix:path=/run/dbus/system_bus_socket")
    // and starts the event thread. Null, with the reason in error, when the bus cannot be reached.
    // The bus answers for the system's services, so each connection (the first and each one made
    // again) goes only to a socket that no account but root and this process's own could have put
    // at its path: its socket, the folders and links on its way (openSocketSafeFor); a socket of
    // another account, one in a folder it could change, or a kind of address whose maker cannot be
    // told (an abstract socket name, a TCP port) refuses the address, and error names the entry
    // and the account at fault in one line.
    static std::unique_ptr<SystemBus> open(const std::string& address, std::string& error, Log log = {});

    // Stops the threads (stopEventLoop), then closes the connection. Every registration is gone
    // before (backends are destroyed first).
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    // A subscription, owner watch or exported object; dropping it removes it (never on the event
    // thread). Once the destructor returns, its reader or callback is not running and does not run
    // again.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();
        void reset();
        explicit operator bool() const { return bus_ != nullptr; }

    private:
        friend class SystemBus;
        Registration(SystemBus* bus, std::uint64_t id) : bus_(bus), id_(id) {}
        SystemBus* bus_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // ---- the connection ----
    bool connected() const;
    // The unique name of this connection on the bus (":1.42"); empty while it is lost.
    std::string uniqueName() const;
    // The calling thread is the event thread.
    bool onEventThread() const;
    // Whether a service owns the bus name now (asks the bus, bounded). False without an answer.
    bool hasOwner(const std::string& busName);

    // ---- the stop ----
    // The service's stop began: calls under way end at once (Cancelled), later ones share
    // kStopBudget, and the stop callbacks run (backends wake their own waits).
    void beginStop();
    bool stopping() const;
    // fn runs once, on the thread that begins the stop (at once when it began already).
    Registration onStop(std::function<void()> fn);
    // Stops reconnecting and the event thread (joins both); calls under way end (NoBus) and later
    // ones fail at once. No reader runs after it returns. Owners call it before they drop the
    // objects the readers use; the destructor calls it too. Never from the event thread.
    void stopEventLoop();

    // ---- who owns a name ----
    // changed(owner) runs on the event thread: first with the owner the bus names now (GetNameOwner),
    // then whenever NameOwnerChanged says another owner ("" when nobody owns it, and when the bus is
    // lost); once the bus is back, with the owner then.
    Registration watchOwner(const std::string& name, OwnerChanged changed);
    // The owner of a watched name as last heard; empty when nobody (or not known).
    std::string ownerOf(const std::string& name) const;
    // Whether message's sender is daemon now: the unique name that owns the well-known name daemon
    // (which a subscription or owner watch follows), or the bus daemon itself for kBusName.
    bool isFrom(const std::string& daemon, const sdbus::Message& message) const;
    bool isFrom(const std::string& daemon, const sdbus::IObject& object) const;
    // Messages dropped because their sender was not who they claimed to come from.
    std::uint64_t forgedDropped() const;

    // ---- signals ----
    // Installs a match rule; reader gets each matching message from daemon's owner on the event
    // thread (rules name the daemon's well-known name as sender; the sender is checked here, since
    // unicast messages reach this connection whatever the rule says). The daemon's name is followed
    // for as long as the subscription lives.
    Registration subscribe(const std::string& daemon, const std::string& rule, Reader reader);

    // ---- objects of this process ----
    // Exports an object at path; setup registers its methods and properties (again after the bus
    // came back). Its methods run on the event thread. Empty when it cannot be exported now.
    Registration exportObject(const std::string& path, Setup setup);
    // Test hook: runs with the path when an export begins (underWay false: before it waits for its
    // turn) and when it is under way (true: its turn taken, before the bus library is asked).
    void setExportHook(std::function<void(const std::string& path, bool underWay)> hook);

    // ---- calls ----
    // Waits for the answer at most timeout (shortened once the stop began). Not on the event thread.
    BusReply call(const std::string& destination, const std::string& path, const std::string& interface,
                  const std::string& method, std::chrono::milliseconds timeout, const Writer& writer = {});
    // The calls of call() sent and waiting for their answer now: each is ended by the stop's
    // beginning (Cancelled) or the bus's loss (NoBus) from here on. Tests wait for a call to be
    // under way before they act.
    std::size_t callsUnderWay() const;
    // Sends the call; its answer runs on the event thread (when the bus is lost meanwhile, on the
    // thread that noticed it, while no event thread runs). False when it cannot be sent at all: the
    // answer then never runs, and refused (when given) says why. After stopEventLoop an answer may
    // never come.
    bool callAsync(const std::string& destination, const std::string& path, const std::string& interface,
                   const std::string& method, std::chrono::milliseconds timeout, const Writer& writer, Answer answer,
                   BusReply* refused = nullptr);

private:
    struct Link;
    struct Waiter;
    struct AsyncCall;
    struct Subscription;
    struct Export;
    struct OwnerEntry;
    struct Callback;
    struct OwnerWatcher;
    struct StopCallback;
    enum class Kind { Subscription, Watcher, Export, StopCallback };
    enum class Verdict { Believed, Unknown, Forged };

    explicit SystemBus(std::string address, Log log);
    static std::shared_ptr<Link> connect(const std::string& address, std::string& error);
    void startLoop(const std::shared_ptr<Link>& link);
    void runLoop(Link* link);
    void keep();
    // Under structMutex_: installs every registration on link.
    void install(Link& link);
    void retire(const std::shared_ptr<Link>& link, const std::string& why);
    void askOwners(const std::vector<std::string>& names);
    void askOwner(const std::string& name);
    sdbus::Slot ownerSlot(Link& link, const std::string& name);
    sdbus::Slot subscriptionSlot(Link& link, const std::shared_ptr<Subscription>& s);
    Verdict judge(const std::string& daemon, const std::string& sender) const;
    void applyOwner(const std::string& name, const std::string& owner, bool fromSignal, std::uint64_t seenSignals);
    void remove(std::uint64_t id);
    void followName(const std::string& name);
    void unfollowName(const std::string& name);
    void enterEventThread(const AsyncCall* running = nullptr);
    void dropRetired(const AsyncCall* running = nullptr);
    void noteForged(const std::string& daemon, const std::string& sender);
    void cancelWaiters(BusReply::Status status, const std::string& name, const std::string& message,
                       const std::string* destination);
    void finishAsync(std::uint64_t id, sdbus::MethodReply& reply, const sdbus::Error* error);
    void log(const std::string& line) const;
    // Under mutex_: the connection in use, unless it was lost or the bus stopped.
    std::shared_ptr<Link> liveLinkLocked() const;

    const std::string address_;
    const Log log_;

    // Orders registrations and the installing of a new connection; held across calls into the bus
    // library, so never taken on the event thread.
    std::mutex structMutex_;
    // Everything else; never held while calling into the bus library.
    mutable std::mutex mutex_;
    std::condition_variable keeperWake_;
    std::shared_ptr<Link> current_;
    bool stopped_ = false;
    bool loopStopped_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopDeadline_{};
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Kind> kinds_;
    std::map<std::uint64_t, std::shared_ptr<Subscription>> subscriptions_;
    std::map<std::uint64_t, std::shared_ptr<Export>> exports_;
    std::map<std::uint64_t, std::shared_ptr<OwnerWatcher>> watchers_;
    std::map<std::uint64_t, std::shared_ptr<StopCallback>> stopCallbacks_;
    std::map<std::string, std::shared_ptr<OwnerEntry>> owners_;
    std::set<std::shared_ptr<Waiter>> waiters_;
    std::map<std::uint64_t, std::shared_ptr<AsyncCall>> asyncCalls_;
    std::vector<std::shared_ptr<AsyncCall>> retired_;  // answered: their proxies go on a later entry
    std::uint64_t forged_ = 0;
    std::set<std::string> forgedSaid_;
    bool eventThreadCallSaid_ = false;
    std::function<void(const std::string&, bool)> exportHook_;
    std::atomic<std::thread::id> eventThread_{};
    std::thread keeper_;
};

}  // namespace platform::dbus
