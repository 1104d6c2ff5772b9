#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/call_result.h"
#include "platform/guid.h"

namespace sdbus {
class IObject;
class IProxy;
class MethodCall;
class MethodReply;
class Variant;
}  // namespace sdbus

namespace platform::dbus {
class SystemBus;
}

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
    std::optional<std::vector<std::string>> roles;
    std::optional<std::uint8_t> version;
    bool present() const { return !path.empty(); }
    bool sending() const { return present() && powered; }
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

// What the areas hear of BlueZ's objects, on the bus's event thread, one at a time, after the
// object tree took the change.
class BluezListener {
public:
    virtual ~BluezListener() = default;
    // The default adapter appeared, went, or one of its read properties changed.
    virtual void adapterChanged(const AdapterState& /*before*/, const AdapterState& /*now*/) {}
    // Properties of one interface of an object changed; added: the interface appeared with them.
    virtual void objectChanged(const std::string& /*path*/, const std::string& /*interface*/,
                               const Properties& /*changed*/, bool /*added*/) {}
    virtual void objectRemoved(const std::string& /*path*/) {}
    // BlueZ appeared on the bus (after its objects were read) or left it (after they went).
    virtual void bluezChanged(bool /*present*/) {}
};

// The shared part of the BlueZ backend: BlueZ's object tree kept up to date from its signals (one
// match per kind of signal on the shared bus connection, no proxy or thread per object), calls to
// BlueZ with their time-outs, and this process's exported objects. Platform objects handed out
// hold it by shared_ptr and may outlive the backend: after shutdown() every call fails at once.
//
// The event thread holds the connection's own lock while it runs handlers, and the handlers take
// the backend's locks: so no lock a handler takes is ever held while calling into sd-bus (calls,
// exports); the areas compute under their locks and call after releasing them.
class BluezCore : public std::enable_shared_from_this<BluezCore> {
public:
    using Writer = std::function<void(sdbus::MethodCall&)>;
    using Reader = std::function<void(sdbus::MethodReply&)>;
    using Done = std::function<void(const CallError&)>;
    using Log = std::function<void(const std::string&)>;

    // The longest a call to BlueZ waits unless its caller's own wait is shorter.
    static constexpr std::chrono::milliseconds kCallTimeout{5000};
    // The most calls sent and not yet answered (each holds a proxy until its answer).
    static constexpr std::size_t kMaxPendingCalls = 256;

    BluezCore(dbus::SystemBus* bus, Log log);
    ~BluezCore();
    BluezCore(const BluezCore&) = delete;
    BluezCore& operator=(const BluezCore&) = delete;

    // Listeners are added before start() and live as long as the core's backend.
    void addListener(BluezListener* listener);
    // Subscribes to BlueZ's signals and reads its objects (waiting at most kCallTimeout). False
    // when there is no bus or org.bluez is not on it; the core still follows it appearing later.
    bool start();
    // After the bus's event loop stopped: drops the subscriptions, the exported objects and the
    // calls still unanswered. Every later call fails at once.
    void shutdown();
    bool running() const;

    // ---- the object tree ----
    AdapterState adapter() const;
    // Every adapter object's path, in index order (hci0, hci1 ...).
    std::vector<std::string> adapterPaths() const;
    // A copy of one object's interfaces; empty when BlueZ has no such object.
    ObjectInterfaces object(const std::string& path) const;
    // Runs f on the tree under the tree's lock (f must not call back into the core).
    template <typename F>
    auto readTree(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(tree_);
    }
    // Waits until pred(tree) holds or the deadline passes; pred runs under the tree's lock after
    // every change.
    bool waitForTree(const std::function<bool(const ObjectTree&)>& pred, std::chrono::steady_clock::time_point deadline);

    // ---- calls ----
    // A call that waits for its answer, at most timeout (never longer than kCallTimeout unless
    // the caller asks for more). reader reads the answer on the calling thread. Not for calls to
    // which BlueZ answers only after calling this process back, when made on the event thread.
    CallError call(const std::string& destination, const std::string& path, const std::string& interface,
                   const std::string& method, const Writer& writer, const Reader& reader,
                   std::chrono::milliseconds timeout);
    CallError call(const std::string& path, const std::string& interface, const std::string& method,
                   const Writer& writer = {}, const Reader& reader = {},
                   std::chrono::milliseconds timeout = kCallTimeout) {
        return call(kBluezService, path, interface, method, writer, reader, timeout);
    }
    // A call whose answer is read (reader) and told (done) on the event thread. When it cannot be
    // sent at all, done runs on the calling thread before this returns.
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
    // Runs fn on the backend's delivery thread, after everything queued before. Platform callbacks
    // go there, never on the bus's event thread: sd-bus holds its connection lock while that
    // thread runs handlers, so a callback waiting for a lock its caller holds while calling into
    // the platform would stall the bus. droppable: an advertisement, left out while kMaxQueued
    // deliveries wait (counted and logged); the others are dropped only past twice as many.
    void dispatch(std::function<void()> fn, bool droppable = false);
    // Deliveries waiting at most (advertisements beyond it are dropped).
    static constexpr std::size_t kMaxQueued = 4096;
    // The calling thread is the bus's event thread.
    bool onEventThread() const;

    // ---- exported objects ----
    // Exports an object of this process at path (setup registers its methods and properties); it
    // stays until shutdown. Null when there is no bus or it cannot be exported.
    sdbus::IObject* exportObject(const std::string& path, const std::function<void(sdbus::IObject&)>& setup);
    // This process's name on the bus; empty without a bus.
    std::string uniqueName() const;
    // The call object's method runs for is BlueZ's (the owner of org.bluez now): only BlueZ hands
    // this process connections or takes its objects back.
    bool fromBluez(const sdbus::IObject& object) const;
    // Every entry into the core from the event thread starts with this: it remembers the thread
    // and drops the proxies of answered calls.
    void enterEventThread();

    void log(const std::string& line) const;

private:
    struct PendingCall;
    class Subscriptions;
    class Leave;

    void onPropertiesChanged(const std::string& path, const std::string& interface, const Properties& changed,
                             const std::vector<std::string>& invalidated);
    void onInterfacesAdded(const std::string& path, const ObjectInterfaces& interfaces);
    void onInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces);
    void onOwnerChanged(bool present);
    // Reads every object of BlueZ and replaces the tree with them (answer on the event thread).
    void load(std::function<void(bool)> loaded);
    void replaceTree(ObjectTree tree);
    // Tells the listeners that the adapter changed when it did.
    void adapterMaybeChanged(const AdapterState& before, const AdapterState& now);
    std::vector<BluezListener*> listeners() const;
    dbus::SystemBus* bus() const;
    void retire(const std::shared_ptr<PendingCall>& call);

    dbus::SystemBus* bus_;
    Log log_;
    mutable std::mutex mutex_;
    std::condition_variable treeChanged_;
    ObjectTree tree_;
    AdapterState adapter_;  // the default adapter of tree_, kept with it
    std::string bluezOwner_;  // the unique name owning org.bluez; empty: BlueZ is not there
    std::vector<BluezListener*> listeners_;
    bool running_ = false;
    std::atomic<std::thread::id> eventThread_{};
    std::unique_ptr<Subscriptions> subscriptions_;
    // Calls sent and not answered, and the answered ones whose proxies go at the next entry.
    std::list<std::shared_ptr<PendingCall>> pending_;
    std::vector<std::unique_ptr<sdbus::IProxy>> answered_;
    std::map<std::string, std::unique_ptr<sdbus::IObject>> objects_;
    // Orders the exports (taken by no handler of the event thread).
    std::mutex exportMutex_;
    // The delivery thread and its queue.
    void deliverLoop();
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> queue_;
    bool stopDelivery_ = false;
    std::uint64_t dropped_ = 0;
    std::thread delivery_;
    // Calls and exports under way on other threads; shutdown waits for them (bounded).
    int inFlight_ = 0;
    std::condition_variable idle_;
};

}  // namespace platform::bluez
