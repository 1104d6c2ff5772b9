#include "BluezCore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <sdbus-c++/sdbus-c++.h>

#include "dbus/SystemBus.h"

namespace platform::bluez {
namespace {

constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
// The error a call gets when there is no bus to send it on (or the backend has shut down).
constexpr const char* kNoBus = "org.freedesktop.DBus.Error.Disconnected";
// How long shutdown waits for calls still under way on other threads.
constexpr auto kShutdownWait = std::chrono::seconds(2);

template <typename Key>
std::map<Key, Bytes> byteDictionary(const sdbus::Variant& v) {
    std::map<Key, Bytes> out;
    for (const auto& entry : v.template get<std::map<Key, sdbus::Variant>>()) {
        const sdbus::Variant& inner = entry.second;
        if (inner.containsValueOfType<Bytes>()) out.emplace(entry.first, inner.get<Bytes>());
    }
    return out;
}

// The index N of an adapter path ".../hciN"; a large number for other names, so they sort last.
unsigned adapterIndex(const std::string& path) {
    const auto at = path.rfind("/hci");
    if (at == std::string::npos || at + 4 >= path.size()) return ~0u;
    unsigned n = 0;
    for (std::size_t i = at + 4; i < path.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(path[i]))) return ~0u;
        n = n * 10 + static_cast<unsigned>(path[i] - '0');
    }
    return n;
}

Properties propertiesOf(const std::map<std::string, sdbus::Variant>& raw) {
    Properties out;
    for (const auto& [name, v] : raw) {
        Value value = toValue(v);
        if (!std::holds_alternative<std::monostate>(value)) out.emplace(name, std::move(value));
    }
    return out;
}

ObjectInterfaces interfacesOf(const std::map<std::string, std::map<std::string, sdbus::Variant>>& raw) {
    ObjectInterfaces out;
    for (const auto& [interface, props] : raw) out.emplace(interface, propertiesOf(props));
    return out;
}

}  // namespace

Value toValue(const sdbus::Variant& v) {
    try {
        const std::string t = v.peekValueType();
        if (t == "b") return v.get<bool>();
        if (t == "y") return static_cast<std::int64_t>(v.get<std::uint8_t>());
        if (t == "n") return static_cast<std::int64_t>(v.get<std::int16_t>());
        if (t == "q") return static_cast<std::int64_t>(v.get<std::uint16_t>());
        if (t == "i") return static_cast<std::int64_t>(v.get<std::int32_t>());
        if (t == "u") return static_cast<std::int64_t>(v.get<std::uint32_t>());
        if (t == "x") return v.get<std::int64_t>();
        if (t == "s") return v.get<std::string>();
        if (t == "o") return std::string(v.get<sdbus::ObjectPath>());
        if (t == "as") return v.get<std::vector<std::string>>();
        if (t == "ay") return v.get<Bytes>();
        if (t == "a{qv}") return byteDictionary<std::uint16_t>(v);
        if (t == "a{sv}") return byteDictionary<std::string>(v);
        if (t == "a{yv}") return byteDictionary<std::uint8_t>(v);
    } catch (const sdbus::Error&) {
        // A value that does not read as its signature says is left out.
    }
    return std::monostate{};
}

std::optional<std::uint64_t> parseAddress(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < 17; i += 3) {
        if (i > 0 && text[i - 1] != ':') return std::nullopt;
        int byte = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return std::nullopt;
            byte = byte * 16 + d;
        }
        out = (out << 8) | static_cast<std::uint64_t>(byte);
    }
    return out;
}

std::string uuidText(const Guid& guid) {
    std::string text = guid.toString();
    text = text.substr(1, text.size() - 2);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<Guid> uuidOf(const std::string& text) { return Guid::parse(text); }

bool CallError::timedOut() const {
    return name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
           name == "org.freedesktop.DBus.Error.TimedOut";
}

CallResult callResultOf(const CallError& e) {
    constexpr std::uint32_t kErrorFail = 0x80004005;           // E_FAIL
    constexpr std::uint32_t kErrorNotSupported = 0x80070032;   // ERROR_NOT_SUPPORTED
    constexpr std::uint32_t kErrorAlreadyExists = 0x800700B7;  // ERROR_ALREADY_EXISTS
    constexpr std::uint32_t kErrorNotFound = 0x80070490;       // ERROR_NOT_FOUND
    constexpr std::uint32_t kErrorTimeout = 0x800705B4;        // ERROR_TIMEOUT
    constexpr std::uint32_t kErrorInvalidArgument = 0x80070057;
    if (e.ok()) return CallResult::success();
    std::uint32_t code = kErrorFail;
    if (e.timedOut()) code = kErrorTimeout;
    else if (e.name == kNoBus || e.name == "org.bluez.Error.NotReady" ||
             e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
             e.name == "org.freedesktop.DBus.Error.NameHasNoOwner" || e.name == "org.bluez.Error.NotConnected")
        code = kErrorDeviceNotConnected;
    else if (e.name == "org.bluez.Error.NotPermitted" || e.name == "org.bluez.Error.NotAuthorized" ||
             e.name == "org.freedesktop.DBus.Error.AccessDenied")
        code = kErrorAccessDenied;
    else if (e.name == "org.bluez.Error.AlreadyExists") code = kErrorAlreadyExists;
    else if (e.name == "org.bluez.Error.DoesNotExist" || e.name == "org.freedesktop.DBus.Error.UnknownObject")
        code = kErrorNotFound;
    else if (e.name == "org.bluez.Error.InvalidArguments" || e.name == "org.bluez.Error.InvalidLength" ||
             e.name == "org.freedesktop.DBus.Error.InvalidArgs")
        code = kErrorInvalidArgument;
    else if (e.name == "org.bluez.Error.NotSupported" || e.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
             e.name == "org.freedesktop.DBus.Error.UnknownInterface")
        code = kErrorNotSupported;
    return CallResult::failure(code, e.text());
}

// One call sent and not yet answered: it keeps its proxy (which holds the pending call) until
// the event thread has run its answer; the proxy is then dropped at the next entry.
struct BluezCore::PendingCall {
    std::unique_ptr<sdbus::IProxy> proxy;
    bool sent = false;
    bool answered = false;
};

// The three signal subscriptions of the backend, on the shared connection.
class BluezCore::Subscriptions {
public:
    Subscriptions(sdbus::IConnection& connection, const std::weak_ptr<BluezCore>& core) {
        auto guarded = [core](auto body) {
            return [core, body](sdbus::Message& msg) {
                auto self = core.lock();
                if (!self) return;
                self->enterEventThread();
                try {
                    body(*self, msg);
                } catch (const sdbus::Error& e) {
                    self->log(std::string("Bluetooth: a signal of BlueZ could not be read: ") + e.getMessage());
                }
            };
        };
        properties_ = connection.addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
            guarded([](BluezCore& self, sdbus::Message& msg) {
                std::string interface;
                std::map<std::string, sdbus::Variant> changed;
                std::vector<std::string> invalidated;
                msg >> interface >> changed >> invalidated;
                self.onPropertiesChanged(msg.getPath(), interface, propertiesOf(changed), invalidated);
            }));
        added_ = connection.addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
            guarded([](BluezCore& self, sdbus::Message& msg) {
                sdbus::ObjectPath path;
                std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
                msg >> path >> interfaces;
                self.onInterfacesAdded(path, interfacesOf(interfaces));
            }));
        removed_ = connection.addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
            guarded([](BluezCore& self, sdbus::Message& msg) {
                sdbus::ObjectPath path;
                std::vector<std::string> interfaces;
                msg >> path >> interfaces;
                self.onInterfacesRemoved(path, interfaces);
            }));
        owner_ = connection.addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
            "arg0='org.bluez'",
            guarded([](BluezCore& self, sdbus::Message& msg) {
                std::string name, before, after;
                msg >> name >> before >> after;
                if (name != kBluezService) return;
                {
                    std::lock_guard lock(self.mutex_);
                    self.bluezOwner_ = after;
                }
                self.onOwnerChanged(!after.empty());
            }));
    }

private:
    sdbus::Slot properties_, added_, removed_, owner_;
};

BluezCore::BluezCore(dbus::SystemBus* bus, Log log) : bus_(bus), log_(std::move(log)) {
    running_ = bus_ != nullptr;
    delivery_ = std::thread([this] { deliverLoop(); });
}

BluezCore::~BluezCore() { shutdown(); }

void BluezCore::addListener(BluezListener* listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
}

void BluezCore::log(const std::string& line) const {
    if (log_) log_(line);
}

dbus::SystemBus* BluezCore::bus() const {
    std::lock_guard lock(mutex_);
    return running_ ? bus_ : nullptr;
}

bool BluezCore::running() const { return bus() != nullptr; }

bool BluezCore::start() {
    dbus::SystemBus* b = bus();
    if (!b) return false;
    try {
        auto subscriptions = std::make_unique<Subscriptions>(b->connection(), weak_from_this());
        std::lock_guard lock(mutex_);
        subscriptions_ = std::move(subscriptions);
    } catch (const sdbus::Error& e) {
        log(std::string("Bluetooth: cannot follow BlueZ's signals: ") + e.getMessage());
        return false;
    }
    std::string owner;
    const CallError named = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                                 [](sdbus::MethodCall& m) { m << std::string(kBluezService); },
                                 [&](sdbus::MethodReply& r) { r >> owner; }, kCallTimeout);
    if (!named.ok() || owner.empty()) return false;
    {
        std::lock_guard lock(mutex_);
        if (bluezOwner_.empty()) bluezOwner_ = owner;
    }
    struct Loaded {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<bool> ok;
    };
    auto loaded = std::make_shared<Loaded>();
    load([loaded](bool ok) {
        std::lock_guard lock(loaded->mutex);
        loaded->ok = ok;
        loaded->cv.notify_all();
    });
    std::unique_lock lock(loaded->mutex);
    loaded->cv.wait_for(lock, kCallTimeout + std::chrono::milliseconds(500), [&] { return loaded->ok.has_value(); });
    return loaded->ok.value_or(false);
}

void BluezCore::shutdown() {
    {
        std::unique_lock lock(mutex_);
        running_ = false;
        treeChanged_.notify_all();
        idle_.wait_for(lock, kShutdownWait, [&] { return inFlight_ == 0; });
    }
    // The delivery thread ends after the callback it runs (what still waits is dropped).
    {
        std::lock_guard lock(queueMutex_);
        stopDelivery_ = true;
        queue_.clear();
    }
    queued_.notify_all();
    if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
    // The event loop has stopped: no handler of these runs any more.
    std::unique_ptr<Subscriptions> subscriptions;
    std::map<std::string, std::unique_ptr<sdbus::IObject>> objects;
    std::list<std::shared_ptr<PendingCall>> pending;
    std::vector<std::unique_ptr<sdbus::IProxy>> answered;
    {
        std::lock_guard lock(mutex_);
        subscriptions = std::move(subscriptions_);
        objects = std::move(objects_);
        pending = std::move(pending_);
        answered = std::move(answered_);
    }
}

void BluezCore::enterEventThread() {
    eventThread_.store(std::this_thread::get_id());
    std::vector<std::unique_ptr<sdbus::IProxy>> drop;
    {
        std::lock_guard lock(mutex_);
        drop = std::move(answered_);
        answered_.clear();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if ((*it)->sent && (*it)->answered) {
                drop.push_back(std::move((*it)->proxy));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool BluezCore::onEventThread() const { return eventThread_.load() == std::this_thread::get_id(); }

void BluezCore::retire(const std::shared_ptr<PendingCall>& call) {
    std::lock_guard lock(mutex_);
    call->answered = true;
}

bool BluezCore::fromBluez(const sdbus::IObject& object) const {
    const sdbus::Message* msg = object.getCurrentlyProcessedMessage();
    if (!msg) return false;
    const std::string sender = msg->getSender();
    std::lock_guard lock(mutex_);
    return !bluezOwner_.empty() && sender == bluezOwner_;
}

std::string BluezCore::uniqueName() const {
    dbus::SystemBus* b = bus();
    return b ? b->uniqueName() : std::string();
}

// ---- calls ----

// Counts a call or export under way until its end, for shutdown to wait for (the count went up
// under the lock before).
class BluezCore::Leave {
public:
    explicit Leave(BluezCore& core) : core_(core) {}
    ~Leave() {
        std::lock_guard lock(core_.mutex_);
        --core_.inFlight_;
        core_.idle_.notify_all();
    }
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;

private:
    BluezCore& core_;
};

CallError BluezCore::call(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& method, const Writer& writer, const Reader& reader,
                          std::chrono::milliseconds timeout) {
    dbus::SystemBus* b = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || !bus_) return {kNoBus, "no system bus"};
        b = bus_;
        ++inFlight_;
    }
    const Leave leave(*this);
    try {
        auto proxy = sdbus::createProxy(b->connection(), destination, path);
        auto msg = proxy->createMethodCall(interface, method);
        if (writer) writer(msg);
        auto reply = proxy->callMethod(msg, std::max(timeout, std::chrono::milliseconds(1)));
        if (reader) reader(reply);
        return {};
    } catch (const sdbus::Error& e) {
        return {e.getName(), e.getMessage()};
    }
}

void BluezCore::callAsync(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& method, Writer writer, Reader reader, Done done,
                          std::chrono::milliseconds timeout) {
    dbus::SystemBus* b = nullptr;
    {
        std::unique_lock lock(mutex_);
        if (!running_ || !bus_ || pending_.size() >= kMaxPendingCalls) {
            const bool full = running_ && bus_;
            lock.unlock();
            if (done) done(full ? CallError{"org.freedesktop.DBus.Error.LimitsExceeded", "too many calls under way"}
                                : CallError{kNoBus, "no system bus"});
            return;
        }
        b = bus_;
        ++inFlight_;
    }
    const Leave leave(*this);
    auto pendingCall = std::make_shared<PendingCall>();
    try {
        pendingCall->proxy = sdbus::createProxy(b->connection(), destination, path);
        auto msg = pendingCall->proxy->createMethodCall(interface, method);
        if (writer) writer(msg);
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(pendingCall);
        }
        std::weak_ptr<BluezCore> weakCore = weak_from_this();
        std::weak_ptr<PendingCall> weakCall = pendingCall;
        pendingCall->proxy->callMethod(
            msg,
            [weakCore, weakCall, reader = std::move(reader), done](sdbus::MethodReply& reply, const sdbus::Error* error) {
                auto self = weakCore.lock();
                if (!self) return;
                self->enterEventThread();
                CallError outcome;
                if (error) {
                    outcome = {error->getName(), error->getMessage()};
                } else if (reader) {
                    try {
                        reader(reply);
                    } catch (const sdbus::Error& e) {
                        outcome = {e.getName(), e.getMessage()};
                    }
                }
                if (done) done(outcome);
                if (auto c = weakCall.lock()) self->retire(c);
            },
            std::max(timeout, std::chrono::milliseconds(1)));
        std::lock_guard lock(mutex_);
        pendingCall->sent = true;
    } catch (const sdbus::Error& e) {
        {
            std::lock_guard lock(mutex_);
            pending_.remove(pendingCall);
        }
        if (done) done({e.getName(), e.getMessage()});
    }
}

void BluezCore::post(std::function<void()> fn) {
    if (!running()) {
        dispatch(std::move(fn));
        return;
    }
    callAsync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", {}, {},
              [this, fn = std::move(fn)](const CallError&) { dispatch(fn); });
}

void BluezCore::dispatch(std::function<void()> fn, bool droppable) {
    std::uint64_t droppedNow = 0;
    {
        std::lock_guard lock(queueMutex_);
        if (stopDelivery_) return;
        if (queue_.size() >= (droppable ? kMaxQueued : 2 * kMaxQueued)) {
            // Reported at the first of a run and then every thousandth.
            if (dropped_++ % 1000 == 0) droppedNow = dropped_;
        } else {
            queue_.push_back(std::move(fn));
            queued_.notify_one();
            return;
        }
    }
    if (droppedNow) log("Bluetooth: deliveries wait in numbers; " + std::to_string(droppedNow) + " dropped so far");
}

void BluezCore::deliverLoop() {
    while (true) {
        std::function<void()> fn;
        {
            std::unique_lock lock(queueMutex_);
            queued_.wait(lock, [&] { return stopDelivery_ || !queue_.empty(); });
            if (stopDelivery_) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

sdbus::IObject* BluezCore::exportObject(const std::string& path, const std::function<void(sdbus::IObject&)>& setup) {
    // No lock of the core is held while sd-bus works: the event thread holds the connection's own
    // lock while it runs handlers, and those take the core's.
    std::lock_guard exporting(exportMutex_);
    dbus::SystemBus* b = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || !bus_) return nullptr;
        if (auto it = objects_.find(path); it != objects_.end()) return it->second.get();
        b = bus_;
        ++inFlight_;
    }
    const Leave leave(*this);
    std::unique_ptr<sdbus::IObject> object;
    try {
        object = sdbus::createObject(b->connection(), path);
        setup(*object);
        object->finishRegistration();
    } catch (const sdbus::Error& e) {
        log("Bluetooth: cannot export " + path + ": " + e.getMessage());
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    // Shut down meanwhile: the object goes now, while the bus is still there.
    if (!running_) return nullptr;
    sdbus::IObject* raw = object.get();
    objects_.emplace(path, std::move(object));
    return raw;
}

// ---- the object tree ----

void BluezCore::load(std::function<void(bool)> loaded) {
    auto tree = std::make_shared<ObjectTree>();
    callAsync(
        kBluezService, "/", kObjectManagerInterface, "GetManagedObjects", {},
        [tree](sdbus::MethodReply& reply) {
            std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
            reply >> objects;
            for (const auto& [path, interfaces] : objects) tree->emplace(path, interfacesOf(interfaces));
        },
        [this, tree, loaded = std::move(loaded)](const CallError& e) {
            // Runs while the core lives: answers reach nothing once it has gone.
            if (e.ok()) {
                replaceTree(std::move(*tree));
            } else {
                log("Bluetooth: cannot read BlueZ's objects: " + e.text());
            }
            loaded(e.ok());
        });
}

std::vector<BluezListener*> BluezCore::listeners() const {
    std::lock_guard lock(mutex_);
    return listeners_;
}

AdapterState adapterOf(const ObjectTree& tree) {
    AdapterState state;
    unsigned best = ~0u;
    const Properties* props = nullptr;
    for (const auto& [path, interfaces] : tree) {
        const auto it = interfaces.find(kAdapterInterface);
        if (it == interfaces.end()) continue;
        const unsigned index = adapterIndex(path);
        if (state.path.empty() || index < best) {
            best = index;
            state.path = path;
            props = &it->second;
        }
    }
    if (!props) return state;
    if (const auto* address = valueAs<std::string>(*props, "Address")) state.address = parseAddress(*address).value_or(0);
    if (const auto* powered = valueAs<bool>(*props, "Powered")) state.powered = *powered;
    if (const auto* powerState = valueAs<std::string>(*props, "PowerState")) state.blocked = *powerState == "off-blocked";
    if (const auto* discovering = valueAs<bool>(*props, "Discovering")) state.discovering = *discovering;
    if (const auto* roles = valueAs<std::vector<std::string>>(*props, "Roles")) state.roles = *roles;
    if (const auto* version = valueAs<std::int64_t>(*props, "Version")) {
        state.version = static_cast<std::uint8_t>(*version & 0xFF);
    }
    return state;
}

AdapterState BluezCore::adapter() const {
    std::lock_guard lock(mutex_);
    return adapter_;
}

std::vector<std::string> BluezCore::adapterPaths() const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, interfaces] : tree_) {
            if (interfaces.count(kAdapterInterface)) out.push_back(path);
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string& a, const std::string& b) { return adapterIndex(a) < adapterIndex(b); });
    return out;
}

ObjectInterfaces BluezCore::object(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = tree_.find(path);
    return it == tree_.end() ? ObjectInterfaces{} : it->second;
}

bool BluezCore::waitForTree(const std::function<bool(const ObjectTree&)>& pred,
                            std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return treeChanged_.wait_until(lock, deadline, [&] { return !running_ || pred(tree_); }) && running_;
}

void BluezCore::adapterMaybeChanged(const AdapterState& before, const AdapterState& now) {
    if (now == before) return;
    for (BluezListener* l : listeners()) l->adapterChanged(before, now);
}

void BluezCore::onPropertiesChanged(const std::string& path, const std::string& interface, const Properties& changed,
                                    const std::vector<std::string>& invalidated) {
    AdapterState before, now;
    const bool adapterTouched = interface == kAdapterInterface;
    {
        std::lock_guard lock(mutex_);
        // Only objects BlueZ announced are kept (the tree stays as large as BlueZ's).
        const auto object = tree_.find(path);
        if (object == tree_.end()) return;
        Properties& props = object->second[interface];
        for (const auto& [name, value] : changed) props[name] = value;
        for (const auto& name : invalidated) props.erase(name);
        before = adapter_;
        if (adapterTouched) adapter_ = adapterOf(tree_);
        now = adapter_;
    }
    treeChanged_.notify_all();
    for (BluezListener* l : listeners()) l->objectChanged(path, interface, changed, false);
    adapterMaybeChanged(before, now);
}

void BluezCore::onInterfacesAdded(const std::string& path, const ObjectInterfaces& interfaces) {
    AdapterState before, now;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [interface, props] : interfaces) tree_[path][interface] = props;
        before = adapter_;
        if (interfaces.count(kAdapterInterface)) adapter_ = adapterOf(tree_);
        now = adapter_;
    }
    treeChanged_.notify_all();
    for (BluezListener* l : listeners()) {
        for (const auto& [interface, props] : interfaces) l->objectChanged(path, interface, props, true);
    }
    adapterMaybeChanged(before, now);
}

void BluezCore::onInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
    AdapterState before, now;
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = tree_.find(path);
        if (it != tree_.end()) {
            for (const auto& interface : interfaces) it->second.erase(interface);
            if (it->second.empty()) {
                tree_.erase(it);
                gone = true;
            }
        }
        before = adapter_;
        if (std::find(interfaces.begin(), interfaces.end(), kAdapterInterface) != interfaces.end() ||
            (gone && path == adapter_.path)) {
            adapter_ = adapterOf(tree_);
        }
        now = adapter_;
    }
    treeChanged_.notify_all();
    if (gone) {
        for (BluezListener* l : listeners()) l->objectRemoved(path);
    }
    adapterMaybeChanged(before, now);
}

void BluezCore::onOwnerChanged(bool present) {
    if (!present) {
        log("Bluetooth: BlueZ left the system bus; the PC has no Bluetooth adapter until it is back");
        replaceTree({});
        for (BluezListener* l : listeners()) l->bluezChanged(false);
        return;
    }
    log("Bluetooth: BlueZ is on the system bus");
    load([this](bool ok) {
        if (!ok) return;
        for (BluezListener* l : listeners()) l->bluezChanged(true);
    });
}

void BluezCore::replaceTree(ObjectTree tree) {
    AdapterState before, adapterNow;
    std::vector<std::string> removed;
    ObjectTree now;
    {
        std::lock_guard lock(mutex_);
        before = adapter_;
        for (const auto& [path, interfaces] : tree_) {
            if (!tree.count(path)) removed.push_back(path);
        }
        tree_ = std::move(tree);
        adapter_ = adapterOf(tree_);
        adapterNow = adapter_;
        now = tree_;
    }
    treeChanged_.notify_all();
    const auto targets = listeners();
    for (const auto& path : removed) {
        for (BluezListener* l : targets) l->objectRemoved(path);
    }
    for (const auto& [path, interfaces] : now) {
        for (const auto& [interface, props] : interfaces) {
            for (BluezListener* l : targets) l->objectChanged(path, interface, props, true);
        }
    }
    adapterMaybeChanged(before, adapterNow);
}

}  // namespace platform::bluez
