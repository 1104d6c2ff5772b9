#include "BluezCore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "dbus/SystemBus.h"

namespace platform::bluez {
namespace {

constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
// The error a call gets when there is no bus to send it on (or the backend has shut down).
constexpr const char* kNoBus = "org.freedesktop.DBus.Error.Disconnected";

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
    // BlueZ 5.60 and later refuse a profile UUID registered already, by anyone (src/profile.c,
    // register_profile): NotPermitted "UUID already registered".
    else if (e.name == "org.bluez.Error.AlreadyExists" ||
             (e.name == "org.bluez.Error.NotPermitted" && e.message.find("already registered") != std::string::npos))
        code = kErrorAlreadyExists;
    else if (e.name == "org.bluez.Error.NotPermitted" || e.name == "org.bluez.Error.NotAuthorized" ||
             e.name == "org.freedesktop.DBus.Error.AccessDenied")
        code = kErrorAccessDenied;
    else if (e.name == "org.bluez.Error.DoesNotExist" || e.name == "org.freedesktop.DBus.Error.UnknownObject" ||
             e.name == "org.bluez.Error.ProfileUnavailable")
        code = kErrorNotFound;
    else if (e.name == "org.bluez.Error.InvalidArguments" || e.name == "org.bluez.Error.InvalidLength" ||
             e.name == "org.freedesktop.DBus.Error.InvalidArgs")
        code = kErrorInvalidArgument;
    else if (e.name == "org.bluez.Error.NotSupported" || e.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
             e.name == "org.freedesktop.DBus.Error.UnknownInterface")
        code = kErrorNotSupported;
    return CallResult::failure(code, e.text());
}

// What the listeners are told of one change, on the backend's thread.
struct BluezCore::Notice {
    enum class Kind { Adapter, Object, Presence, Removal } kind = Kind::Object;
    AdapterState before, now;
    std::string path, interface;
    Properties changed;
    // The interface as a property change left it (an added interface's is changed itself).
    Properties record;
    std::vector<std::string> removed;  // the interfaces of an adapter object that went
    bool added = false;
    bool present = false;

    static Notice object(const std::string& path, const std::string& interface, const Properties& changed, bool added,
                         Properties record = {}) {
        Notice n;
        n.path = path;
        n.interface = interface;
        n.changed = changed;
        n.added = added;
        n.record = std::move(record);
        return n;
    }
    static Notice removal(const std::string& path, std::vector<std::string> interfaces) {
        Notice n;
        n.kind = Kind::Removal;
        n.path = path;
        n.removed = std::move(interfaces);
        return n;
    }
    // Adds the adapter's change, when it changed; whether it did.
    static bool adapter(std::vector<Notice>& to, const AdapterState& before, const AdapterState& now) {
        if (now == before) return false;
        Notice n;
        n.kind = Kind::Adapter;
        n.before = before;
        n.now = now;
        to.push_back(std::move(n));
        return true;
    }
};

namespace {

// The reads of device objects under way at most (a device the tree let go that BlueZ speaks of).
constexpr std::size_t kMaxRecalls = 16;
constexpr std::size_t kWorkerCapacity = BluezCore::kMaxQueued;

// The device object a path belongs to (".../hci0/dev_AA_BB_CC_DD_EE_FF" of its GATT objects too);
// empty for other objects.
std::string devicePathOf(const std::string& path) {
    const auto at = path.find("/dev_");
    if (at == std::string::npos) return {};
    return path.substr(0, path.find('/', at + 1));
}

// path is an object below parent ("/a/b/c" below "/a/b").
bool objectBelow(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

// An adapter's object, or what is left of one while BlueZ removes it.
bool isAdapterObject(const ObjectInterfaces& interfaces) {
    return interfaces.count(kAdapterInterface) || interfaces.count(kAdvertisingManagerInterface);
}

// A change that only says a device was heard again: scanning wants it, nothing else.
bool onlyHeard(const std::string& interface, const Properties& changed) {
    if (interface != kDeviceInterface) return false;
    return std::all_of(changed.begin(), changed.end(), [](const auto& kv) {
        const std::string& n = kv.first;
        return n == "RSSI" || n == "ManufacturerData" || n == "ServiceData" || n == "AdvertisingFlags" ||
               n == "AdvertisingData" || n == "TxPower" || n == "Name" || n == "Alias" || n == "Appearance" ||
               n == "UUIDs";
    });
}

CallError errorOf(const dbus::BusReply& r) {
    switch (r.status) {
        case dbus::BusReply::Status::Ok: return {};
        case dbus::BusReply::Status::TimedOut:
            return {r.errorName.empty() || r.errorName == "org.freedesktop.DBus.Error.Timeout"
                        ? std::string("org.freedesktop.DBus.Error.Timeout")
                        : r.errorName,
                    r.errorMessage.empty() ? "no answer in time" : r.errorMessage};
        case dbus::BusReply::Status::NoBus: return {kNoBus, r.errorMessage.empty() ? "no system bus" : r.errorMessage};
        case dbus::BusReply::Status::Cancelled: return {kNoBus, "the service stops"};
        case dbus::BusReply::Status::Failed: break;
    }
    return {r.errorName.empty() ? std::string("org.freedesktop.DBus.Error.Failed") : r.errorName, r.errorMessage};
}

}  // namespace

BluezCore::BluezCore(dbus::SystemBus* bus, Log log, Timings timings)
    : bus_(bus), log_(std::move(log)), timings_(timings) {
    running_ = bus_ != nullptr;
    worker_ = std::make_unique<dbus::CallbackThread>(kWorkerCapacity);
    delivery_ = std::make_unique<dbus::CallbackThread>(kMaxQueued);
}

BluezCore::~BluezCore() { shutdown(); }

void BluezCore::addListener(BluezListener* listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
}

void BluezCore::addStopWaker(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    stopWakers_.push_back(std::move(fn));
}

void BluezCore::log(const std::string& line) const {
    if (log_) log_(line);
}

dbus::SystemBus* BluezCore::bus() const {
    std::lock_guard lock(mutex_);
    return running_ ? bus_ : nullptr;
}

bool BluezCore::running() const { return bus() != nullptr; }

bool BluezCore::bluezPresent() const {
    std::lock_guard lock(mutex_);
    return present_;
}

bool BluezCore::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void BluezCore::subscribe() {
    std::vector<dbus::SystemBus::Registration> made;
    made.push_back(bus_->subscribe(
        kBluezService,
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        [this](sdbus::Message& msg) {
            std::string interface;
            std::map<std::string, sdbus::Variant> changed;
            std::vector<std::string> invalidated;
            msg >> interface >> changed >> invalidated;
            onPropertiesChanged(msg.getPath(), interface, propertiesOf(changed), invalidated);
        }));
    made.push_back(bus_->subscribe(
        kBluezService,
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [this](sdbus::Message& msg) {
            sdbus::ObjectPath path;
            std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
            msg >> path >> interfaces;
            onInterfacesAdded(path, interfacesOf(interfaces));
        }));
    made.push_back(bus_->subscribe(
        kBluezService,
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [this](sdbus::Message& msg) {
            sdbus::ObjectPath path;
            std::vector<std::string> interfaces;
            msg >> path >> interfaces;
            onInterfacesRemoved(path, interfaces);
        }));
    // BlueZ coming, going, restarting (and the bus going and coming back).
    made.push_back(bus_->watchOwner(kBluezService, [this](const std::string& owner) { onOwnerChanged(owner); }));
    // The service's stop ends the waits for BlueZ at once.
    made.push_back(bus_->onStop([this] {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeWaits();
    }));
    std::lock_guard lock(mutex_);
    for (auto& r : made) subscriptions_.push_back(std::move(r));
}

bool BluezCore::start() {
    begin();
    return settle();
}

void BluezCore::begin() {
    if (!running()) return;
    {
        std::lock_guard lock(mutex_);
        began_ = std::chrono::steady_clock::now();
    }
    readAgain_ = std::make_unique<dbus::ReadAgain>(timings_.firstRetry, timings_.longestRetry, [this] { load(); });
    subscribe();
}

bool BluezCore::settle() {
    if (!running()) return false;
    // The first answer about org.bluez (the bus daemon's), and when BlueZ is there its objects read,
    // settle the start; a BlueZ that owns its name but hangs holds it up at most startRead. Both
    // bounds count from begin(): the reads went out then. The areas have heard of it once the
    // backend's thread got past it.
    std::chrono::steady_clock::time_point deadline;
    {
        std::unique_lock lock(mutex_);
        deadline = began_ + kCallTimeout + std::chrono::milliseconds(500);
        treeChanged_.wait_until(lock, deadline, [&] { return ownerHeard_ || settled_ || !running_ || stopping_; });
        deadline = std::min(deadline, std::max(began_, ownerHeardAt_) + timings_.startRead);
        treeChanged_.wait_until(lock, deadline, [&] { return settled_ || !running_ || stopping_; });
    }
    auto heard = std::make_shared<std::promise<void>>();
    auto done = heard->get_future();
    work([heard] { heard->set_value(); });
    done.wait_until(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
    std::lock_guard lock(mutex_);
    return present_ && loaded_;
}

bool BluezCore::bluezRead() const {
    std::lock_guard lock(mutex_);
    return present_ && loaded_;
}

void BluezCore::readAgainLater(std::uint64_t generation, const dbus::BusReply& why) {
    {
        std::lock_guard lock(mutex_);
        readFailed_ = true;
        if (generation != generation_ || !present_ || !running_ || stopping_) return;
    }
    const auto pause = readAgain_ ? readAgain_->failed() : std::nullopt;
    if (!pause) return;
    log("Bluetooth: BlueZ owns org.bluez but its objects could not be read (" + why.describe() +
        "); read again in " + std::to_string(pause->count()) + " ms");
}

void BluezCore::wakeWaits() {
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(mutex_);
        wakers = stopWakers_;
    }
    treeChanged_.notify_all();
    // Called for the stop and the shutdown: BlueZ is not read again.
    if (readAgain_) readAgain_->stop();
    for (const auto& w : wakers) w();
}

void BluezCore::shutdown() {
    std::vector<dbus::SystemBus::Registration> subscriptions;
    std::map<std::string, dbus::SystemBus::Registration> objects;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        subscriptions = std::move(subscriptions_);
        subscriptions_.clear();
        objects = std::move(objects_);
        objects_.clear();
    }
    wakeWaits();
    // No reader of BlueZ's signals runs after this.
    subscriptions.clear();
    // The threads end after the task they run (what still waits is dropped).
    worker_->stop();
    delivery_->stop();
    objects.clear();
}

bool BluezCore::onEventThread() const { return bus_ && bus_->onEventThread(); }

bool BluezCore::fromBluez(const sdbus::IObject& object) const { return bus_ && bus_->isFrom(kBluezService, object); }

std::string BluezCore::uniqueName() const {
    dbus::SystemBus* b = bus();
    return b ? b->uniqueName() : std::string();
}

// ---- calls ----

namespace {

// A call's outcome: its error, or the reader's when the answer does not read as expected.
CallError outcomeOf(dbus::BusReply& r, const BluezCore::Reader& reader) {
    CallError e = errorOf(r);
    if (e.ok() && reader) {
        try {
            reader(r.reply);
        } catch (const sdbus::Error& error) {
            e = {error.getName(), error.getMessage()};
        }
    }
    return e;
}

}  // namespace

CallError BluezCore::call(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& method, const Writer& writer, const Reader& reader,
                          std::chrono::milliseconds timeout) {
    dbus::SystemBus* b = bus();
    if (!b) return {kNoBus, "no system bus"};
    dbus::BusReply r = b->call(destination, path, interface, method, std::max(timeout, std::chrono::milliseconds(1)), writer);
    return outcomeOf(r, reader);
}

void BluezCore::callAsync(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& method, Writer writer, Reader reader, Done done,
                          std::chrono::milliseconds timeout) {
    dbus::SystemBus* b = bus();
    if (!b) {
        if (done) done({kNoBus, "no system bus"});
        return;
    }
    std::weak_ptr<BluezCore> weak = weak_from_this();
    dbus::BusReply refused;
    const bool sent = b->callAsync(
        destination, path, interface, method, std::max(timeout, std::chrono::milliseconds(1)), writer,
        [weak, reader, done](dbus::BusReply& r) {
            // The answer is read where it arrives; what is done with it, on the backend's thread.
            CallError e = outcomeOf(r, reader);
            auto self = weak.lock();
            if (self && done) self->work([done, e] { done(e); });
        },
        &refused);
    if (!sent && done) done(errorOf(refused));
}

void BluezCore::post(std::function<void()> fn) {
    if (!running()) {
        dispatch(std::move(fn));
        return;
    }
    callAsync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", {}, {},
              [this, fn = std::move(fn)](const CallError&) { dispatch(fn); });
}

void BluezCore::work(std::function<void()> fn, bool droppable) {
    if (worker_->post(std::move(fn), droppable)) return;
    // Said at the first of a run and then every thousandth.
    const std::uint64_t dropped = worker_->dropped();
    if (dropped % 1000 == 1) log("Bluetooth: BlueZ's news wait in numbers; " + std::to_string(dropped) + " dropped so far");
}

void BluezCore::dispatch(std::function<void()> fn, bool droppable) {
    if (delivery_->post(std::move(fn), droppable)) return;
    const std::uint64_t dropped = delivery_->dropped();
    if (dropped % 1000 == 1) log("Bluetooth: deliveries wait in numbers; " + std::to_string(dropped) + " dropped so far");
}

bool BluezCore::exportObject(const std::string& path, const std::function<void(sdbus::IObject&)>& setup) {
    dbus::SystemBus* b = bus();
    if (!b) return false;
    {
        std::lock_guard lock(mutex_);
        if (objects_.count(path)) return true;
    }
    // No lock of the backend is held while the bus exports: the bus orders the exports itself.
    dbus::SystemBus::Registration made = b->exportObject(path, setup);
    std::unique_lock lock(mutex_);
    // Exported by another thread meanwhile (this one's, if any, goes outside the lock).
    if (objects_.count(path)) return true;
    if (!made || !running_) return false;
    objects_[path] = std::move(made);
    return true;
}

// ---- the object tree ----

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
    state.advertising = tree.at(state.path).count(kAdvertisingManagerInterface) > 0;
    if (const auto* address = valueAs<std::string>(*props, "Address")) state.address = parseAddress(*address).value_or(0);
    if (const auto* powered = valueAs<bool>(*props, "Powered")) state.powered = *powered;
    if (const auto* powerState = valueAs<std::string>(*props, "PowerState")) state.blocked = *powerState == "off-blocked";
    if (const auto* discovering = valueAs<bool>(*props, "Discovering")) state.discovering = *discovering;
    if (const auto* discoverable = valueAs<bool>(*props, "Discoverable")) state.discoverable = *discoverable;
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

std::size_t BluezCore::deviceCount() const {
    std::lock_guard lock(mutex_);
    return deviceSeen_.size();
}

bool BluezCore::waitForTree(const std::function<bool(const ObjectTree&)>& pred,
                            std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return treeChanged_.wait_until(lock, deadline, [&] { return !running_ || stopping_ || pred(tree_); }) &&
           running_ && !stopping_;
}

void BluezCore::wakeTree() {
    // Under the lock: a waiter between its predicate and its sleep still hears it.
    std::lock_guard lock(mutex_);
    treeChanged_.notify_all();
}

void BluezCore::refresh(const std::string& path, const std::string& interface, const std::string& name,
                        std::function<void(std::optional<Value>)> done) {
    auto read = std::make_shared<std::optional<Value>>();
    std::weak_ptr<BluezCore> weak = weak_from_this();
    callAsync(
        kBluezService, path, kPropertiesInterface, "Get",
        [interface, name](sdbus::MethodCall& m) { m << interface << name; },
        // On the event thread, in the bus's order with BlueZ's signals.
        [weak, path, interface, name, read](sdbus::MethodReply& r) {
            sdbus::Variant v;
            r >> v;
            Value value = toValue(v);
            if (std::holds_alternative<std::monostate>(value)) return;
            *read = value;
            auto self = weak.lock();
            if (!self) return;
            bool differs = false;
            {
                std::lock_guard lock(self->mutex_);
                const auto object = self->tree_.find(path);
                if (object == self->tree_.end()) return;
                const auto props = object->second.find(interface);
                if (props == object->second.end()) return;
                const auto held = props->second.find(name);
                differs = held == props->second.end() || held->second != value;
            }
            if (differs) self->onPropertiesChanged(path, interface, {{name, std::move(value)}}, {});
        },
        [read, done = std::move(done)](const CallError&) {
            if (done) done(*read);
        });
}

void BluezCore::tell(std::vector<Notice> notices, bool droppable) {
    if (notices.empty()) return;
    work(
        [this, notices = std::move(notices)] {
            const auto targets = listeners();
            for (const auto& n : notices) {
                for (BluezListener* l : targets) {
                    switch (n.kind) {
                        case Notice::Kind::Adapter: l->adapterChanged(n.before, n.now); break;
                        case Notice::Kind::Object:
                            l->objectChanged(n.path, n.interface, n.changed, n.added, n.added ? n.changed : n.record);
                            break;
                        case Notice::Kind::Presence: l->bluezChanged(n.present); break;
                        case Notice::Kind::Removal: l->adapterRemoved(n.path, n.removed); break;
                    }
                }
            }
        },
        droppable);
}

void BluezCore::seenLocked(const std::string& path) {
    const std::string device = devicePathOf(path);
    if (device.empty()) return;
    const auto object = tree_.find(device);
    if (object == tree_.end() || !object->second.count(kDeviceInterface)) return;
    if (const auto it = deviceSeen_.find(device); it != deviceSeen_.end()) seenOrder_.erase(it->second);
    const std::uint64_t now = ++seenClock_;
    deviceSeen_[device] = now;
    seenOrder_[now] = device;
}

void BluezCore::forgetDeviceLocked(const std::string& device) {
    const auto it = deviceSeen_.find(device);
    if (it == deviceSeen_.end()) return;
    seenOrder_.erase(it->second);
    deviceSeen_.erase(it);
}

void BluezCore::boundLocked(std::vector<std::string>& evicted) {
    for (auto it = seenOrder_.begin(); deviceSeen_.size() > kMaxDevices && it != seenOrder_.end();) {
        const std::string device = it->second;
        const auto object = tree_.find(device);
        bool connected = false;
        if (object != tree_.end()) {
            if (const auto d = object->second.find(kDeviceInterface); d != object->second.end()) {
                // BlueZ resolves services only over a link, and does not signal Connected for every
                // LE link it makes.
                const auto* c = valueAs<bool>(d->second, "Connected");
                const auto* r = valueAs<bool>(d->second, "ServicesResolved");
                connected = (c && *c) || (r && *r);
            }
        }
        // A phone the PC is linked to stays: its GATT objects are in use.
        if (connected) {
            ++it;
            continue;
        }
        it = seenOrder_.erase(it);
        deviceSeen_.erase(device);
        for (auto t = tree_.lower_bound(device); t != tree_.end() && (t->first == device || objectBelow(t->first, device));) {
            t = tree_.erase(t);
        }
        evicted.push_back(device);
    }
}

void BluezCore::onPropertiesChanged(const std::string& path, const std::string& interface, const Properties& changed,
                                    const std::vector<std::string>& invalidated) {
    AdapterState before, now;
    const bool adapterTouched = interface == kAdapterInterface;
    bool known = false;
    Properties record;
    {
        std::lock_guard lock(mutex_);
        const auto object = tree_.find(path);
        if (object != tree_.end()) {
            known = true;
            Properties& props = object->second[interface];
            for (const auto& [name, value] : changed) props[name] = value;
            for (const auto& name : invalidated) props.erase(name);
            record = props;
            seenLocked(path);
            before = adapter_;
            if (adapterTouched) adapter_ = adapterOf(tree_);
            now = adapter_;
        }
    }
    if (!known) {
        // An object the tree let go, or never had (only objects BlueZ announced are kept): a device
        // heard again is read anew.
        if (interface == kDeviceInterface && changed.count("RSSI")) recall(path);
        return;
    }
    treeChanged_.notify_all();
    std::vector<Notice> notices{Notice::object(path, interface, changed, false, std::move(record))};
    Notice::adapter(notices, before, now);
    tell(std::move(notices), onlyHeard(interface, changed));
}

void BluezCore::onInterfacesAdded(const std::string& path, const ObjectInterfaces& interfaces) {
    AdapterState before, now;
    std::vector<std::string> evicted;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [interface, props] : interfaces) tree_[path][interface] = props;
        seenLocked(path);
        boundLocked(evicted);
        before = adapter_;
        if (interfaces.count(kAdapterInterface) || interfaces.count(kAdvertisingManagerInterface)) {
            adapter_ = adapterOf(tree_);
        }
        now = adapter_;
    }
    treeChanged_.notify_all();
    std::vector<Notice> notices;
    bool droppable = true;
    for (const auto& [interface, props] : interfaces) {
        // A device that appeared only to be heard; one linked already matters to more than scanning.
        const auto* connected = valueAs<bool>(props, "Connected");
        if (interface != kDeviceInterface || (connected && *connected)) droppable = false;
        notices.push_back(Notice::object(path, interface, props, true));
    }
    if (Notice::adapter(notices, before, now)) droppable = false;
    tell(std::move(notices), droppable);
}

void BluezCore::onInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
    AdapterState before, now;
    std::vector<std::string> adapterLost;  // the interfaces an adapter object lost
    {
        std::lock_guard lock(mutex_);
        const auto it = tree_.find(path);
        bool gone = false;
        if (it != tree_.end()) {
            const bool adapterObject = isAdapterObject(it->second);
            for (const auto& interface : interfaces) {
                if (it->second.erase(interface) && adapterObject) adapterLost.push_back(interface);
            }
            if (it->second.empty()) {
                tree_.erase(it);
                gone = true;
            }
        }
        if (gone || std::find(interfaces.begin(), interfaces.end(), kDeviceInterface) != interfaces.end()) {
            forgetDeviceLocked(path);
        }
        before = adapter_;
        if (!adapterLost.empty() || (gone && path == adapter_.path)) adapter_ = adapterOf(tree_);
        now = adapter_;
    }
    treeChanged_.notify_all();
    std::vector<Notice> notices;
    if (!adapterLost.empty()) notices.push_back(Notice::removal(path, std::move(adapterLost)));
    Notice::adapter(notices, before, now);
    tell(std::move(notices), false);
}

void BluezCore::onOwnerChanged(const std::string& owner) {
    bool was;
    bool first;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        was = present_;
        first = !settled_;
        present_ = !owner.empty();
        if (!ownerHeard_) ownerHeardAt_ = std::chrono::steady_clock::now();
        ownerHeard_ = true;
        generation = ++generation_;
        loaded_ = false;
        readFailed_ = false;
    }
    if (readAgain_) readAgain_->reset();
    treeChanged_.notify_all();
    if (owner.empty()) {
        if (was) log("Bluetooth: BlueZ left the system bus; the PC has no Bluetooth adapter until it is back");
        replaceTree({}, false, was, generation);
        return;
    }
    if (!was && !first) log("Bluetooth: BlueZ is on the system bus");
    load();
}

void BluezCore::load() {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    std::weak_ptr<BluezCore> weak = weak_from_this();
    dbus::SystemBus* b = bus();
    auto settle = [weak] {
        if (auto self = weak.lock()) {
            {
                std::lock_guard lock(self->mutex_);
                self->settled_ = true;
            }
            self->treeChanged_.notify_all();
        }
    };
    // The tree is replaced where the answer arrives, in the bus's order: the signals BlueZ sent
    // before its answer are in the answer, those after it come after.
    dbus::BusReply refused;
    const bool sent = b && b->callAsync(
        kBluezService, "/", kObjectManagerInterface, "GetManagedObjects", timings_.read, {},
        [weak, generation, settle](dbus::BusReply& r) {
            auto self = weak.lock();
            if (!self) return;
            ObjectTree tree;
            if (r.ok()) {
                try {
                    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
                    r.reply >> objects;
                    for (const auto& [path, interfaces] : objects) tree.emplace(path, interfacesOf(interfaces));
                } catch (const sdbus::Error& e) {
                    r.status = dbus::BusReply::Status::Failed;
                    r.errorName = e.getName();
                    r.errorMessage = e.getMessage();
                }
            }
            if (!r.ok()) {
                // A BlueZ that owns its name but did not answer (or answered with an error) is
                // read again: a daemon slow at the machine's start is used once it answers. The bus
                // gone or the stop end it: the bus's return reads BlueZ anew.
                if (r.status != dbus::BusReply::Status::NoBus && r.status != dbus::BusReply::Status::Cancelled) {
                    self->readAgainLater(generation, r);
                }
                settle();
                return;
            }
            bool late = false;
            {
                std::lock_guard lock(self->mutex_);
                // BlueZ went (or came again) meanwhile: this answer is of an earlier one.
                if (generation != self->generation_ || !self->present_) return;
                self->loaded_ = true;
                late = std::exchange(self->readFailed_, false);
            }
            if (self->readAgain_) self->readAgain_->reset();
            if (late) self->log("Bluetooth: BlueZ answered; its objects were read and its adapter is used now");
            self->replaceTree(std::move(tree), true, true, generation);
        },
        &refused);
    if (!sent) settle();
}

void BluezCore::recall(const std::string& path) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        const std::string device = devicePathOf(path);
        const std::string parent = path.substr(0, path.rfind('/'));
        const auto adapter = tree_.find(parent);
        if (device != path || adapter == tree_.end() || !adapter->second.count(kAdapterInterface)) return;
        if (recalls_ >= kMaxRecalls || !running_) return;
        ++recalls_;
        generation = generation_;
    }
    std::weak_ptr<BluezCore> weak = weak_from_this();
    auto done = [weak] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            --self->recalls_;
        }
    };
    const bool sent = bus_->callAsync(
        kBluezService, path, kPropertiesInterface, "GetAll", kCallTimeout,
        [](sdbus::MethodCall& m) { m << std::string(kDeviceInterface); },
        [weak, path, generation, done](dbus::BusReply& r) {
            done();
            auto self = weak.lock();
            if (!self || !r.ok()) return;
            Properties props;
            try {
                std::map<std::string, sdbus::Variant> raw;
                r.reply >> raw;
                props = propertiesOf(raw);
            } catch (const sdbus::Error&) {
                return;
            }
            {
                std::lock_guard lock(self->mutex_);
                if (generation != self->generation_ || self->tree_.count(path)) return;
            }
            // Heard again: back in the tree as if BlueZ announced it now.
            self->onInterfacesAdded(path, {{kDeviceInterface, props}});
        });
    if (!sent) done();
}

void BluezCore::replaceTree(ObjectTree tree, bool present, bool tellPresence, std::uint64_t generation) {
    AdapterState before, adapterNow;
    ObjectTree now;
    std::vector<std::string> evicted;
    std::vector<Notice> notices;
    bool another = false;
    {
        std::lock_guard lock(mutex_);
        before = adapter_;
        // The adapters that went, or lost interfaces, with this read: all of them when another
        // BlueZ (or none) answered it.
        another = generation != treeGeneration_ || !present;
        for (const auto& [path, interfaces] : tree_) {
            if (!isAdapterObject(interfaces)) continue;
            const auto kept = another ? tree.end() : tree.find(path);
            std::vector<std::string> lost;
            for (const auto& [interface, props] : interfaces) {
                if (kept == tree.end() || !kept->second.count(interface)) lost.push_back(interface);
            }
            if (!lost.empty()) notices.push_back(Notice::removal(path, std::move(lost)));
        }
        treeGeneration_ = generation;
        tree_ = std::move(tree);
        deviceSeen_.clear();
        seenOrder_.clear();
        for (const auto& [path, interfaces] : tree_) {
            if (interfaces.count(kDeviceInterface)) seenLocked(path);
        }
        boundLocked(evicted);
        adapter_ = adapterOf(tree_);
        adapterNow = adapter_;
        now = tree_;
    }
    treeChanged_.notify_all();
    // One task with all of it: the areas hear what went, the objects, the adapter and BlueZ, in
    // that order. Another BlueZ's adapter is another one, even under the same path and with the
    // same properties: the old one went first.
    if (another && before.present()) {
        Notice::adapter(notices, before, {});
        before = {};
    }
    for (const auto& [path, interfaces] : now) {
        for (const auto& [interface, props] : interfaces) notices.push_back(Notice::object(path, interface, props, true));
    }
    Notice::adapter(notices, before, adapterNow);
    if (tellPresence) {
        Notice p;
        p.kind = Notice::Kind::Presence;
        p.present = present;
        notices.push_back(std::move(p));
    }
    tell(std::move(notices), false);
    // Settled once the areas' news is on its way: what waits for the start finds it told.
    {
        std::lock_guard lock(mutex_);
        settled_ = true;
    }
    treeChanged_.notify_all();
}

}  // namespace platform::bluez
