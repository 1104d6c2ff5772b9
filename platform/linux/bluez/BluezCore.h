#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/call_result.h"
#include "platform/guid.h"

#include "dbus/CallbackThread.h"
#include "dbus/SystemBus.h"

namespace platform::bluez {

// BlueZ's bus name and the interfaces of its objects that the backend reads or calls.
inline constexpr const char* kBluezService = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kGattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kAdvertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";
inline constexpr const char* kProfileManagerInterface = "org.bluez.ProfileManager1";
inline constexpr const char* kProfileInterface = "org.bluez.Profile1";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The object BlueZ's managers (profiles, agents) live on.
inline constexpr const char* kBluezRoot = "/org/bluez";
// Where this process's own objects (advertisements, profiles) are exported.
inline constexpr const char* kOwnObjectRoot = "/harbo/bluez";

using Bytes = std::vector<std::uint8_t>;

// A property value as BlueZ sends it, kept as plain data: numbers of every width as int64,
// strings and object paths as text, and the dictionaries of byte arrays of advertisement data.
using Value = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>, Bytes,
                           std::map<std::uint16_t, Bytes>, std::map<std::string, Bytes>, std::map<std::uint8_t, Bytes>>;
using Properties = std::map<std::string, Value>;
// The interfaces of one object with their properties.
using ObjectInterfaces = std::map<std::string, Properties>;
using ObjectTree = std::map<std::string, ObjectInterfaces>;

// A value as plain data; monostate for a type the backend does not read.
Value toValue(const sdbus::Variant& v);

template <typename T>
const T* valueAs(const Properties& props, const std::string& name) {
    const auto it = props.find(name);
    return it == props.end() ? nullptr : std::get_if<T>(&it->second);
}

// "AA:BB:CC:DD:EE:FF" as 0xAABBCCDDEEFF; nullopt for anything else.
std::optional<std::uint64_t> parseAddress(const std::string& text);
// A 128-bit UUID in BlueZ's form: lower case, no braces.
std::string uuidText(const Guid& guid);
// BlueZ's UUID text (128-bit form) as a Guid.
std::optional<Guid> uuidOf(const std::string& text);

// The default adapter as the backend sees it; path empty when there is none.
struct AdapterState {
    std::string path;
    std::uint64_t address = 0;
    bool powered = false;
    bool blocked = false;  // switched off by the kill switch (PowerState "off-blocked")
    bool discovering = false;
    bool discoverable = false;
    std::optional<std::vector<std::string>> roles;
    std::optional<std::uint8_t> version;
    // BlueZ offers its advertising manager there (LEAdvertisingManager1). It registers that
    // interface only once the controller answered its advertising features, after the adapter
    // object appeared, and removes it first when the adapter goes.
    bool advertising = false;
    bool present() const { return !path.empty(); }
    bool sending() const { return present() && powered; }
    bool canAdvertise() const { return sending() && advertising; }
    // The controller takes the role ("central", "peripheral"); a BlueZ without the Roles property
    // has the usual dual-role LE controller.
    bool hasRole(const std::string& role) const {
        if (!roles) return true;
        for (const auto& r : *roles) {
            if (r == role || r == "central-peripheral") return true;
        }
        return false;
    }
    friend bool operator==(const AdapterState&, const AdapterState&) = default;
};

// The default adapter of a tree: the adapter object of the lowest index (hci0 before hci1).
AdapterState adapterOf(const ObjectTree& tree);

// The outcome of a D-Bus call: an empty name is success.
struct CallError {
    std::string name;
    std::string message;
    bool ok() const { return name.empty(); }
    bool timedOut() const;
    // The text of the error for a CallResult.
    std::string text() const { return name + ": " + message; }
};

// The platform's error for a failed call to BlueZ (what the desktop system reports in its place).
CallResult callResultOf(const CallError& e);

// What the areas hear of BlueZ's objects, on the backend's own thread (never the bus's event
// thread), one at a time, in the order BlueZ told it, after the object tree took the change.
class BluezListener {
public:
    virtual ~BluezListener() = default;
    // The default adapter appeared, went, or one of its read properties changed.
    virtual void adapterChanged(const AdapterState& /*before*/, const AdapterState& /*now*/) {}
    // Interfaces of an adapter object went: BlueZ removes an adapter's advertising manager first
    // (and answers what was under way there), the adapter itself after; all of them go when the
    // object or BlueZ went. What this process held there went with them, and an answer still to
    // come for a call to them speaks of an adapter that is no more, even when an adapter came back
    // under the same path meanwhile (the tree may already hold it: only this notice tells). Told
    // before the adapter change the removal makes.
    virtual void adapterRemoved(const std::string& /*path*/, const std::vector<std::string>& /*interfaces*/) {}
    // Properties of one interface of an object changed; added: the interface appeared with them.
    // record: all of the interface's properties as this change left them. The tree, read when the
    // notice is heard, may hold later changes already: what BlueZ said with this change is the
    // record, never the tree.
    virtual void objectChanged(const std::string& /*path*/, const std::string& /*interface*/,
                               const Properties& /*changed*/, bool /*added*/, const Properties& /*record*/) {}
    // BlueZ appeared on the bus (after its objects were read) or left it (after they went). The
    // bus itself going away reads as BlueZ leaving, and its return as BlueZ coming.
    virtual void bluezChanged(bool /*present*/) {}
};

// The waits of the core's start and of reading BlueZ again; tests shorten them.
struct BluezTimings {
    // How long the start waits for BlueZ's objects once it owns its name: the service's command
    // API does not wait out a BlueZ that hangs (it is read again until it answers).
    std::chrono::milliseconds startRead{2000};
    // After a read of BlueZ's objects that failed while BlueZ owns its name: the pause before the
    // next read, doubled after each failure up to the longest.
    std::chrono::milliseconds firstRetry{500};
    std::chrono::milliseconds longestRetry{8000};
    // The longest one read of BlueZ's objects waits for its answer (a call's usual bound).
    std::chrono::milliseconds read{5000};
};

// The shared part of the BlueZ backend: BlueZ's object tree kept up to date from its signals (one
// subscription per kind of signal on the shared bus, believed only from the owner of org.bluez, no
// proxy or thread per object), calls to BlueZ with their time-outs, and this process's exported
// objects. Platform objects handed out hold it by shared_ptr and may outlive the backend: after
// shutdown() every call fails at once.
//
// Threads: the bus's event thread only updates the tree (under a lock nothing holds while calling
// into the bus) and posts; the listeners and the answers of asynchronous calls run on the
// backend's own thread (work()), platform callbacks on its delivery thread (dispatch()). So no
// handler of the bus waits for a lock a caller holds while it calls into the bus, and a listener
// may call into the bus (export an object, register an advertisement) like any other thread.
class BluezCore : public std::enable_shared_from_this<BluezCore> {
public:
    using Writer = std::function<void(sdbus::MethodCall&)>;
    using Reader = std::function<void(sdbus::MethodReply&)>;
    using Done = std::function<void(const CallError&)>;
    using Log = std::function<void(const std::string&)>;

    // The longest a call to BlueZ waits unless its caller's own wait is shorter.
    static constexpr std::chrono::milliseconds kCallTimeout{5000};
    // Tasks waiting for the backend's thread and for the delivery thread at most (advertisements
    // beyond it are dropped, other tasks beyond twice as many).
    static constexpr std::size_t kMaxQueued = 4096;
    // Device objects the tree keeps at most: when BlueZ announces more, the one heard of longest
    // ago (and not connected) goes, with its GATT objects. It comes back when it is heard again.
    static constexpr std::size_t kMaxDevices = 1024;

    using Timings = BluezTimings;

    BluezCore(dbus::SystemBus* bus, Log log, Timings timings = {});
    ~BluezCore();
    BluezCore(const BluezCore&) = delete;
    BluezCore& operator=(const BluezCore&) = delete;

    // Listeners are added before start() and live as long as the core's backend.
    void addListener(BluezListener* listener);
    // Runs fn when the service's stop begins (areas wake their own waits); before start().
    void addStopWaker(std::function<void()> fn);
    // Subscribes to BlueZ's signals, follows org.bluez and reads its objects (waiting at most
    // kCallTimeout for the bus daemon to say who owns org.bluez, then at most Timings::startRead for
    // BlueZ's objects). False when there is no bus, org.bluez is not on it, or BlueZ did not answer
    // in time; the core still follows it appearing later, and reads a BlueZ that did not answer
    // again (with a growing pause) for as long as it owns its name, until the stop.
    bool start();
    // start() in two halves: begin() subscribes and sends the first reads without waiting; settle()
    // then waits for their answers within the same bounds, counted from begin(). So a start that has
    // other work to do (the service's command API opening) need not wait for BlueZ first.
    void begin();
    bool settle();
    // Drops the subscriptions, the exported objects and the threads. Every later call fails at once.
    void shutdown();
    bool running() const;
    // BlueZ is on the bus (as last heard).
    bool bluezPresent() const;
    // BlueZ's objects were read since it came to the bus.
    bool bluezRead() const;
    // The service's stop began (waits end, calls fail at once).
    bool stopping() const;

    // ---- the object tree ----
    AdapterState adapter() const;
    // Every adapter object's path, in index order (hci0, hci1 ...).
    std::vector<std::string> adapterPaths() const;
    // A copy of one object's interfaces; empty when BlueZ has no such object.
    ObjectInterfaces object(const std::string& path) const;
    // Device objects in the tree.
    std::size_t deviceCount() const;
    // Runs f on the tree under the tree's lock (f must not call back into the core).
    template <typename F>
    auto readTree(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(tree_);
    }
    // Waits until pred(tree) holds or the deadline passes; pred runs under the tree's lock after
    // every change. False on time-out, once the core shut down and once the stop began.
    bool waitForTree(const std::function<bool(const ObjectTree&)>& pred, std::chrono::steady_clock::time_point deadline);
    // Runs the predicates of the waits on the tree again (something they read besides the tree
    // changed).
    void wakeTree();
    // Reads one property of one of BlueZ's objects (Properties.Get) and, where the tree holds
    // another value, takes the value read into the tree as BlueZ's own signal of it would (the
    // listeners hear it), in the bus's order: a signal BlueZ sent after its answer still comes
    // after it. For what BlueZ changes without a signal. done (on the backend's thread): the value
    // read, nullopt when none could be read.
    void refresh(const std::string& path, const std::string& interface, const std::string& name,
                 std::function<void(std::optional<Value>)> done = {});

    // ---- calls ----
    // A call that waits for its answer, at most timeout (never longer than kCallTimeout unless
    // the caller asks for more). reader reads the answer on the calling thread. Refused on the bus's
    // event thread.
    CallError call(const std::string& destination, const std::string& path, const std::string& interface,
                   const std::string& method, const Writer& writer, const Reader& reader,
                   std::chrono::milliseconds timeout);
    CallError call(const std::string& path, const std::string& interface, const std::string& method,
                   const Writer& writer = {}, const Reader& reader = {},
                   std::chrono::milliseconds timeout = kCallTimeout) {
        return call(kBluezService, path, interface, method, writer, reader, timeout);
    }
    // A call whose answer is read (reader, on the bus's event thread: plain reading only) and told
    // (done) on the backend's thread. When it cannot be sent at all, done runs on the calling
    // thread before this returns.
    void callAsync(const std::string& destination, const std::string& path, const std::string& interface,
                   const std::string& method, Writer writer, Reader reader, Done done,
                   std::chrono::milliseconds timeout = kCallTimeout);
    void callAsync(const std::string& path, const std::string& interface, const std::string& method, Writer writer,
                   Done done = {}, std::chrono::milliseconds timeout = kCallTimeout) {
        callAsync(kBluezService, path, interface, method, std::move(writer), {}, std::move(done), timeout);
    }
    // Runs fn on the delivery thread after everything the bus delivered so far was handled (a
    // round trip to the bus daemon first, when there is a bus).
    void post(std::function<void()> fn);
    // Runs fn on the backend's thread, after everything queued before: listeners, answers, and
    // what a method of an exported object leaves to it.
    void work(std::function<void()> fn, bool droppable = false);
    // Runs fn on the backend's delivery thread, after everything queued before. Platform callbacks
    // go there, never on the bus's event thread nor on the backend's thread (a callback that waits
    // for a lock its caller holds while calling into the platform would stall them). droppable:
    // an advertisement, left out while kMaxQueued deliveries wait (counted and logged); the others
    // are dropped only past twice as many.
    void dispatch(std::function<void()> fn, bool droppable = false);
    // The calling thread is the bus's event thread.
    bool onEventThread() const;

    // ---- exported objects ----
    // Exports an object of this process at path (setup registers its methods and properties, again
    // when the bus comes back); it stays until shutdown. False when there is no bus or it cannot be
    // exported. Not from the bus's event thread.
    bool exportObject(const std::string& path, const std::function<void(sdbus::IObject&)>& setup);
    // This process's name on the bus; empty without a bus.
    std::string uniqueName() const;
    // The call object's method runs for is BlueZ's (the owner of org.bluez now): only BlueZ hands
    // this process connections or takes its objects back.
    bool fromBluez(const sdbus::IObject& object) const;

    void log(const std::string& line) const;

private:
    struct Notice;

    void subscribe();
    void onPropertiesChanged(const std::string& path, const std::string& interface, const Properties& changed,
                             const std::vector<std::string>& invalidated);
    void onInterfacesAdded(const std::string& path, const ObjectInterfaces& interfaces);
    void onInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces);
    void onOwnerChanged(const std::string& owner);
    // Reads every object of BlueZ and replaces the tree with them (on the event thread).
    void load();
    // generation: of the BlueZ the tree comes from (another one's adapters are others, even
    // under the same paths).
    void replaceTree(ObjectTree tree, bool present, bool tellPresence, std::uint64_t generation);
    // A device BlueZ speaks of that the tree let go: read it again (bounded).
    void recall(const std::string& path);
    // Under mutex_: the device of path (itself, or the device it is under) was heard now.
    void seenLocked(const std::string& path);
    // Under mutex_: keeps the devices within kMaxDevices; the paths that went.
    void boundLocked(std::vector<std::string>& evicted);
    void forgetDeviceLocked(const std::string& device);
    // Posts the listeners' notices to the backend's thread.
    void tell(std::vector<Notice> notices, bool droppable);
    std::vector<BluezListener*> listeners() const;
    dbus::SystemBus* bus() const;
    void wakeWaits();
    // The last read of BlueZ's objects failed (why): it is read again after a pause, while BlueZ
    // (of that generation) owns its name and the core runs.
    void readAgainLater(std::uint64_t generation, const dbus::BusReply& why);

    dbus::SystemBus* bus_;
    Log log_;
    const Timings timings_;
    mutable std::mutex mutex_;
    std::condition_variable treeChanged_;
    ObjectTree tree_;
    AdapterState adapter_;  // the default adapter of tree_, kept with it
    bool present_ = false;   // BlueZ owns org.bluez (as last heard)
    bool settled_ = false;   // the first answer about BlueZ came (and its objects were read)
    bool loaded_ = false;    // BlueZ's objects were read since it came
    bool ownerHeard_ = false;  // the first answer about who owns org.bluez came
    std::chrono::steady_clock::time_point began_;         // when begin() sent the first reads
    std::chrono::steady_clock::time_point ownerHeardAt_;  // when the first answer about the owner came
    bool readFailed_ = false;  // a read failed since BlueZ came (its success is then told)
    // Reads a BlueZ that did not answer again; made by start(), ended by the stop and shutdown.
    std::unique_ptr<dbus::ReadAgain> readAgain_;
    std::uint64_t generation_ = 0;  // BlueZ's comings and goings: reads of an older one do not count
    std::uint64_t treeGeneration_ = 0;  // the generation whose objects tree_ holds
    std::size_t recalls_ = 0;       // device reads under way
    std::map<std::string, std::uint64_t> deviceSeen_;  // device path -> when heard (a counter)
    std::map<std::uint64_t, std::string> seenOrder_;   // the same, oldest first
    std::uint64_t seenClock_ = 0;
    std::vector<BluezListener*> listeners_;
    std::vector<std::function<void()>> stopWakers_;
    bool running_ = false;
    bool stopping_ = false;
    std::vector<dbus::SystemBus::Registration> subscriptions_;
    std::map<std::string, dbus::SystemBus::Registration> objects_;
    std::unique_ptr<dbus::CallbackThread> worker_;
    std::unique_ptr<dbus::CallbackThread> delivery_;
};

}  // namespace platform::bluez
