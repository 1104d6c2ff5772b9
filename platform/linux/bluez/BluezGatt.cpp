#include "BluezGatt.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <sdbus-c++/sdbus-c++.h>

#include "HandlerSet.h"

namespace platform::bluez {
namespace {

using Clock = std::chrono::steady_clock;
using Flag = std::shared_ptr<std::atomic<bool>>;

Flag newFlag() { return std::make_shared<std::atomic<bool>>(false); }
CallResult closedError() { return CallResult::failure(kErrorObjectClosed, "The object has been closed."); }
CallResult radioError() { return CallResult::failure(kErrorDeviceNotConnected, "The device is not connected."); }
CallResult timeoutError() {
    return CallResult::failure(kErrorGattTimeout, "This operation returned because the timeout period expired.");
}

Clock::time_point deadlineFor(std::chrono::milliseconds timeout) {
    return Clock::now() + std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0),
                                                                BluezGatt::kLongestWait);
}

std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
}

// The property bits of a characteristic from BlueZ's flags.
std::uint32_t propertiesOf(const std::vector<std::string>& flags) {
    std::uint32_t out = 0;
    for (const auto& f : flags) {
        if (f == "read") out |= gattprop::kRead;
        else if (f == "write-without-response") out |= gattprop::kWriteWithoutResponse;
        else if (f == "write") out |= gattprop::kWrite;
        else if (f == "notify") out |= gattprop::kNotify;
        else if (f == "indicate") out |= gattprop::kIndicate;
    }
    return out;
}

bool sameUuid(const Properties& props, const Guid& uuid) {
    const auto* text = valueAs<std::string>(props, "UUID");
    if (!text) return false;
    const auto parsed = uuidOf(*text);
    return parsed && *parsed == uuid;
}

bool below(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

// The child objects of parent with interface and UUID (services of a device, characteristics of a
// service), in path order, with their properties.
std::vector<std::pair<std::string, Properties>> childrenOf(const ObjectTree& tree, const std::string& parent,
                                                           const char* interface, const char* parentProperty,
                                                           const Guid& uuid) {
    std::vector<std::pair<std::string, Properties>> out;
    for (auto it = tree.lower_bound(parent + "/"); it != tree.end() && below(it->first, parent); ++it) {
        const auto found = it->second.find(interface);
        if (found == it->second.end()) continue;
        const auto* owner = valueAs<std::string>(found->second, parentProperty);
        if (owner && *owner != parent) continue;
        if (sameUuid(found->second, uuid)) out.emplace_back(it->first, found->second);
    }
    return out;
}

// The device's GATT answer to a request BlueZ made for it; a time-out is the caller's error.
GattCommunicationStatus statusOf(const CallError& e) {
    if (e.ok()) return GattCommunicationStatus::Success;
    if (e.name == "org.bluez.Error.NotPermitted" || e.name == "org.bluez.Error.NotAuthorized" ||
        e.name == "org.freedesktop.DBus.Error.AccessDenied")
        return GattCommunicationStatus::AccessDenied;
    if (e.name == "org.bluez.Error.NotConnected" || e.name == "org.freedesktop.DBus.Error.UnknownObject" ||
        e.message.find("Not connected") != std::string::npos)
        return GattCommunicationStatus::Unreachable;
    return GattCommunicationStatus::ProtocolError;
}

}  // namespace

// One device object of the service and what its services and characteristics share with it.
struct GattDeviceState {
    std::string path;
    BluetoothAddress address = 0;
    Flag closed = newFlag();
    std::atomic<bool> usesLink{false};
    HandlerSet<BleConnectionStatus> statusHandlers;
    // The link's state last told to the handlers (the backend's thread only).
    std::optional<bool> heardLinked;
};

struct GattCharacteristicState {
    std::string path;
    Guid uuid;
    Guid serviceUuid;
    std::shared_ptr<GattDeviceState> device;
    Flag serviceClosed;
    HandlerSet<std::vector<std::uint8_t>> valueHandlers;
    bool closed() const { return device->closed->load() || serviceClosed->load(); }
};

struct BluezGatt::Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(std::shared_ptr<BluezCore> c) : core(std::move(c)) {}

    std::shared_ptr<BluezCore> core;
    std::mutex mutex;
    std::map<std::string, std::vector<std::weak_ptr<GattDeviceState>>> devices;
    std::map<std::string, std::vector<std::weak_ptr<GattCharacteristicState>>> characteristics;
    std::map<std::string, int> linkUsers;

    // Forgets the paths whose objects are all gone (phones with rotating addresses leave many).
    template <typename T>
    static void prune(std::map<std::string, std::vector<std::weak_ptr<T>>>& map) {
        for (auto it = map.begin(); it != map.end();) {
            const bool alive = std::any_of(it->second.begin(), it->second.end(), [](const auto& w) { return !w.expired(); });
            it = alive ? std::next(it) : map.erase(it);
        }
    }
    template <typename T>
    static void remember(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& item) {
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
        for (const auto& w : list) {
            if (w.lock() == item) return;
        }
        list.push_back(item);
    }
    template <typename T>
    std::vector<std::shared_ptr<T>> livingAt(std::map<std::string, std::vector<std::weak_ptr<T>>>& map,
                                             const std::string& path) {
        std::vector<std::shared_ptr<T>> out;
        std::lock_guard lock(mutex);
        const auto it = map.find(path);
        if (it == map.end()) return out;
        for (const auto& w : it->second) {
            if (auto p = w.lock()) out.push_back(std::move(p));
        }
        if (out.empty()) map.erase(it);
        return out;
    }

    void watchCharacteristic(const std::shared_ptr<GattCharacteristicState>& c, const std::string& oldPath) {
        std::lock_guard lock(mutex);
        if (!oldPath.empty() && oldPath != c->path) {
            if (auto it = characteristics.find(oldPath); it != characteristics.end()) {
                auto& list = it->second;
                list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& w) { return w.lock() == c; }),
                           list.end());
            }
        }
        prune(characteristics);
        remember(characteristics[c->path], c);
    }

    // The link to the device is up with its services resolved: an empty result, or the error, or
    // an Unreachable status (the phone refused or could not be reached).
    CallResult ensureLink(GattDeviceState& d, Clock::time_point deadline, GattCommunicationStatus& status) {
        status = GattCommunicationStatus::Success;
        if (!core->adapter().sending()) return radioError();
        struct Link {
            bool exists = false, connected = false, resolved = false;
        };
        auto state = [&](const ObjectTree& tree) {
            Link link;
            const auto it = tree.find(d.path);
            if (it == tree.end()) return link;
            const auto dev = it->second.find(kDeviceInterface);
            if (dev == it->second.end()) return link;
            link.exists = true;
            const auto* connected = valueAs<bool>(dev->second, "Connected");
            const auto* resolved = valueAs<bool>(dev->second, "ServicesResolved");
            link.connected = connected && *connected;
            link.resolved = resolved && *resolved;
            return link;
        };
        const Link now = core->readTree(state);
        if (!now.exists) {
            status = GattCommunicationStatus::Unreachable;
            return CallResult::success();
        }
        // BlueZ resolves a device's services only over a link: resolved is linked.
        if (now.resolved) return CallResult::success();
        if (!d.usesLink.exchange(true)) {
            std::lock_guard lock(mutex);
            ++linkUsers[d.path];
        }
        // Set when BlueZ, asked after the Connect, says the link is down already.
        auto down = std::make_shared<std::atomic<bool>>(false);
        if (!now.connected) {
            if (Clock::now() >= deadline) return timeoutError();
            const CallError e = core->call(d.path, kDeviceInterface, "Connect", {}, {}, left(deadline));
            if (e.timedOut()) {
                // The attempt is given up, not left to finish behind the caller's back.
                core->callAsync(d.path, kDeviceInterface, "Disconnect", {});
                return timeoutError();
            }
            if (!e.ok() && e.name != "org.bluez.Error.AlreadyConnected" && e.name != "org.bluez.Error.InProgress") {
                core->log("Bluetooth: Connect " + d.path + " failed: " + e.text());
                status = GattCommunicationStatus::Unreachable;
                return CallResult::success();
            }
            // The link is up but BlueZ may not have said so: its Connected read back into the
            // tree, so that the link's status holds it and a later Connected false is its end.
            std::weak_ptr<BluezCore> weak = core;
            core->refresh(d.path, kDeviceInterface, "Connected", [weak, down](std::optional<Value> v) {
                const bool* connected = v ? std::get_if<bool>(&*v) : nullptr;
                if (!connected || *connected) return;
                down->store(true);
                if (auto c = weak.lock()) c->wakeTree();
            });
        }
        bool gone = false;
        bool sawConnected = false;
        const bool resolved = core->waitForTree(
            [&](const ObjectTree& tree) {
                const Link s = state(tree);
                if (s.connected) sawConnected = true;
                gone = !s.exists || (sawConnected && !s.connected && !s.resolved) || down->load();
                return s.resolved || gone;
            },
            deadline);
        if (!resolved) return Clock::now() >= deadline ? timeoutError() : radioError();
        if (gone) {
            status = GattCommunicationStatus::Unreachable;
            return CallResult::success();
        }
        announced(d.path, deadline);
        return CallResult::success();
    }

    // BlueZ holds back the signals of the objects it made and sends them when its main loop gets
    // round to it, at the latest just before its next message. So ServicesResolved may come before
    // the InterfacesAdded of the services it resolved (when the device's own signals were already
    // waiting to go). An answer of BlueZ's, taken in the bus's order, comes after all of them: once
    // one read of the device is answered, the tree holds every object BlueZ had made by then.
    void announced(const std::string& devicePath, Clock::time_point deadline) {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<BluezCore> weak = core;
        core->refresh(devicePath, kDeviceInterface, "ServicesResolved", [weak, answered](std::optional<Value>) {
            answered->store(true);
            if (auto c = weak.lock()) c->wakeTree();
        });
        core->waitForTree([&](const ObjectTree&) { return answered->load(); }, deadline);
    }

    // A read of the characteristic begins: BlueZ signals the value it read (PropertiesChanged of
    // Value) just before it answers, and that signal is the read's, not a notification. The values
    // signalled while reads are under way wait until they are answered.
    void readBegins(const std::string& path) {
        std::lock_guard lock(mutex);
        ++reads[path].pending;
    }
    // The read was answered (answer: the value read, nullopt when it failed): its own signal is
    // dropped, the others are delivered once no read of the characteristic is under way. On the
    // backend's thread, after the signals that came before the answer.
    void readEnds(const std::string& path, const std::optional<Bytes>& answer) {
        std::vector<Bytes> deliver;
        {
            std::lock_guard lock(mutex);
            auto it = reads.find(path);
            if (it == reads.end()) return;
            auto& r = it->second;
            if (answer) {
                for (auto v = r.held.rbegin(); v != r.held.rend(); ++v) {
                    if (*v == *answer) {
                        r.held.erase(std::next(v).base());
                        break;
                    }
                }
            }
            if (--r.pending > 0) return;
            deliver = std::move(r.held);
            reads.erase(it);
        }
        for (const auto& value : deliver) notified(path, value);
    }
    // A value BlueZ signalled for the characteristic; false when a read holds it back.
    bool holdForRead(const std::string& path, const Bytes& value) {
        std::lock_guard lock(mutex);
        const auto it = reads.find(path);
        if (it == reads.end()) return false;
        // Bounded: a phone notifying without end during a read does not grow it.
        if (it->second.held.size() < kMaxHeldValues) it->second.held.push_back(value);
        return true;
    }
    void notified(const std::string& path, const Bytes& value) {
        for (const auto& c : livingAt(characteristics, path)) {
            core->dispatch([c, value, upTo = c->valueHandlers.lastToken()] {
                if (!c->closed()) c->valueHandlers.deliverTo(upTo, value);
            });
        }
    }

    static constexpr std::size_t kMaxHeldValues = 64;
    struct Reads {
        int pending = 0;
        std::vector<Bytes> held;
    };
    std::map<std::string, Reads> reads;

    void linkUserGone(const std::string& path) {
        {
            std::lock_guard lock(mutex);
            auto it = linkUsers.find(path);
            if (it == linkUsers.end() || --it->second > 0) return;
            linkUsers.erase(it);
        }
        core->callAsync(path, kDeviceInterface, "Disconnect", {});
    }
};

namespace {

class BluezCharacteristic final : public IGattCharacteristic {
public:
    BluezCharacteristic(std::shared_ptr<BluezGatt::Shared> shared, std::shared_ptr<GattCharacteristicState> state,
                        std::uint32_t properties)
        : shared_(std::move(shared)), state_(std::move(state)), properties_(properties) {}

    Guid uuid() const override { return state_->uuid; }
    std::uint32_t properties() const override { return properties_; }

    CallResult writeValue(const std::vector<std::uint8_t>& value, std::chrono::milliseconds timeout,
                          GattCommunicationStatus& status) override {
        return request("WriteValue", timeout, status, [&](sdbus::MethodCall& m) {
            m << value << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("request"))}};
        });
    }
    CallResult writeValueWithoutResponse(const std::vector<std::uint8_t>& value, std::chrono::milliseconds timeout,
                                         GattCommunicationStatus& status) override {
        return request("WriteValue", timeout, status, [&](sdbus::MethodCall& m) {
            m << value << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("command"))}};
        });
    }
    CallResult readValue(std::chrono::milliseconds timeout, GattCommunicationStatus& status,
                         std::vector<std::uint8_t>& value) override {
        value.clear();
        return request("ReadValue", timeout, status, [](sdbus::MethodCall& m) { m << std::map<std::string, sdbus::Variant>{}; },
                       {}, &value);
    }
    CallResult writeClientConfiguration(GattClientConfiguration value, std::chrono::milliseconds timeout,
                                        GattCommunicationStatus& status) override {
        // BlueZ writes the configuration itself: notifications when the characteristic offers them,
        // else indications.
        const bool on = value != GattClientConfiguration::None;
        const CallResult r = request(on ? "StartNotify" : "StopNotify", timeout, status, {});
        // Switching off what was not on is no failure.
        if (!on && status == GattCommunicationStatus::ProtocolError) status = GattCommunicationStatus::Success;
        return r;
    }
    GattSubscription addValueChanged(std::function<void(std::vector<std::uint8_t>)> handler) override {
        const GattSubscription id = state_->valueHandlers.add(std::move(handler));
        shared_->watchCharacteristic(state_, {});
        return id;
    }
    void removeValueChanged(GattSubscription subscription) override { state_->valueHandlers.remove(subscription); }

private:
    // read: the value a ReadValue answers with (the call is then answered on the backend's thread,
    // after the signals that came before its answer).
    CallResult request(const char* method, std::chrono::milliseconds timeout, GattCommunicationStatus& status,
                       const BluezCore::Writer& writer, const BluezCore::Reader& reader = {}, Bytes* read = nullptr) {
        status = GattCommunicationStatus::Unreachable;
        if (state_->closed()) return closedError();
        const auto deadline = deadlineFor(timeout);
        if (CallResult r = shared_->ensureLink(*state_->device, deadline, status); !r || status != GattCommunicationStatus::Success) {
            return r;
        }
        if (!currentPath()) {
            status = GattCommunicationStatus::Unreachable;
            return CallResult::success();
        }
        if (Clock::now() >= deadline) return timeoutError();
        std::string path;
        {
            std::lock_guard lock(shared_->mutex);
            path = state_->path;
        }
        const CallError e = read ? readCall(path, writer, deadline, *read)
                                 : shared_->core->call(path, kGattCharacteristicInterface, method, writer, reader, left(deadline));
        if (e.timedOut()) return timeoutError();
        status = statusOf(e);
        return CallResult::success();
    }
    CallError readCall(const std::string& path, const BluezCore::Writer& writer, Clock::time_point deadline, Bytes& out) {
        struct Answer {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<CallError> error;
            Bytes value;
        };
        auto answer = std::make_shared<Answer>();
        std::weak_ptr<BluezGatt::Shared> weak = shared_;
        shared_->readBegins(path);
        shared_->core->callAsync(
            kBluezService, path, kGattCharacteristicInterface, "ReadValue", writer,
            [answer](sdbus::MethodReply& r) { r >> answer->value; },
            [weak, path, answer](const CallError& e) {
                if (auto self = weak.lock()) self->readEnds(path, e.ok() ? std::optional<Bytes>(answer->value) : std::nullopt);
                std::lock_guard lock(answer->mutex);
                answer->error = e;
                answer->cv.notify_all();
            },
            left(deadline));
        // The call ends by its own time-out (or at once with the stop); the margin covers its
        // answer's way through the backend's thread.
        std::unique_lock lock(answer->mutex);
        if (!answer->cv.wait_until(lock, deadline + std::chrono::seconds(2), [&] { return answer->error.has_value(); })) {
            return {"org.freedesktop.DBus.Error.Timeout", "no answer in time"};
        }
        if (answer->error->ok()) out = answer->value;
        return *answer->error;
    }
    // The characteristic's object now: BlueZ may name it anew when the link comes back.
    bool currentPath() {
        std::string old;
        {
            std::lock_guard lock(shared_->mutex);
            old = state_->path;
        }
        const auto found = shared_->core->readTree([&](const ObjectTree& tree) -> std::string {
            if (tree.count(old) && tree.at(old).count(kGattCharacteristicInterface)) return old;
            // The same characteristic of the same service, under the names BlueZ gave them now.
            const auto& device = state_->device->path;
            for (const auto& [service, props] : childrenOf(tree, device, kGattServiceInterface, "Device", state_->serviceUuid)) {
                const auto list = childrenOf(tree, service, kGattCharacteristicInterface, "Service", state_->uuid);
                if (!list.empty()) return list.front().first;
            }
            return {};
        });
        if (found.empty()) return false;
        if (found != old) {
            {
                std::lock_guard lock(shared_->mutex);
                state_->path = found;
            }
            shared_->watchCharacteristic(state_, old);
        }
        return true;
    }

    const std::shared_ptr<BluezGatt::Shared> shared_;
    const std::shared_ptr<GattCharacteristicState> state_;
    const std::uint32_t properties_;
};

class BluezService final : public IGattService {
public:
    BluezService(std::shared_ptr<BluezGatt::Shared> shared, std::shared_ptr<GattDeviceState> device, std::string path,
                 Guid uuid)
        : shared_(std::move(shared)), device_(std::move(device)), path_(std::move(path)), uuid_(uuid) {}

    Guid uuid() const override { return uuid_; }

    CallResult characteristicsForUuid(const Guid& characteristic, GattCacheMode mode, std::chrono::milliseconds timeout,
                                      GattCharacteristicsResult& out) override {
        out = {};
        if (device_->closed->load() || closed_->load()) return closedError();
        if (!shared_->core->adapter().sending()) return radioError();
        const auto deadline = deadlineFor(timeout);
        std::string servicePath = currentPath();
        if (mode == GattCacheMode::Uncached || servicePath.empty()) {
            GattCommunicationStatus status;
            if (CallResult r = shared_->ensureLink(*device_, deadline, status); !r) return r;
            if (status != GattCommunicationStatus::Success) {
                out.status = status;
                return CallResult::success();
            }
            servicePath = currentPath();
        }
        out.status = GattCommunicationStatus::Success;
        if (servicePath.empty()) return CallResult::success();
        const auto found = shared_->core->readTree([&](const ObjectTree& tree) {
            return childrenOf(tree, servicePath, kGattCharacteristicInterface, "Service", characteristic);
        });
        for (const auto& [path, props] : found) {
            auto state = std::make_shared<GattCharacteristicState>();
            state->path = path;
            state->uuid = characteristic;
            state->serviceUuid = uuid_;
            state->device = device_;
            state->serviceClosed = closed_;
            const auto* flags = valueAs<std::vector<std::string>>(props, "Flags");
            out.characteristics.push_back(
                std::make_shared<BluezCharacteristic>(shared_, state, flags ? propertiesOf(*flags) : 0));
        }
        return CallResult::success();
    }

    void close() override { closed_->store(true); }

private:
    // The service's object now, found again by UUID when BlueZ named it anew.
    std::string currentPath() {
        const auto found = shared_->core->readTree([&](const ObjectTree& tree) -> std::string {
            if (const auto it = tree.find(path_); it != tree.end() && it->second.count(kGattServiceInterface)) return path_;
            const auto list = childrenOf(tree, device_->path, kGattServiceInterface, "Device", uuid_);
            return list.empty() ? std::string() : list.front().first;
        });
        if (!found.empty()) path_ = found;
        return found;
    }

    const std::shared_ptr<BluezGatt::Shared> shared_;
    const std::shared_ptr<GattDeviceState> device_;
    std::string path_;
    const Guid uuid_;
    const Flag closed_ = newFlag();
};

class BluezDevice final : public IBleDevice {
public:
    BluezDevice(std::shared_ptr<BluezGatt::Shared> shared, std::shared_ptr<GattDeviceState> state)
        : shared_(std::move(shared)), state_(std::move(state)) {}
    ~BluezDevice() override { close(); }

    BluetoothAddress address() const override { return state_->address; }
    BleConnectionStatus connectionStatus() const override {
        if (state_->closed->load()) return BleConnectionStatus::Disconnected;
        const ObjectInterfaces object = shared_->core->object(state_->path);
        const auto it = object.find(kDeviceInterface);
        if (it == object.end()) return BleConnectionStatus::Disconnected;
        const bool* connected = valueAs<bool>(it->second, "Connected");
        const bool* resolved = valueAs<bool>(it->second, "ServicesResolved");
        return (connected && *connected) || (resolved && *resolved) ? BleConnectionStatus::Connected
                                                                      : BleConnectionStatus::Disconnected;
    }
    GattSubscription addConnectionStatusChanged(std::function<void(BleConnectionStatus)> handler) override {
        return state_->statusHandlers.add(std::move(handler));
    }
    void removeConnectionStatusChanged(GattSubscription subscription) override {
        state_->statusHandlers.remove(subscription);
    }
    CallResult servicesForUuid(const Guid& service, GattCacheMode mode, std::chrono::milliseconds timeout,
                               GattServicesResult& out) override {
        out = {};
        if (state_->closed->load()) return closedError();
        if (!shared_->core->adapter().sending()) return radioError();
        const auto deadline = deadlineFor(timeout);
        auto find = [&] {
            return shared_->core->readTree([&](const ObjectTree& tree) {
                return childrenOf(tree, state_->path, kGattServiceInterface, "Device", service);
            });
        };
        if (mode == GattCacheMode::Cached) {
            auto cached = find();
            if (!cached.empty()) return answer(service, cached, out);
        }
        GattCommunicationStatus status;
        if (CallResult r = shared_->ensureLink(*state_, deadline, status); !r) return r;
        if (status != GattCommunicationStatus::Success) {
            out.status = status;
            return CallResult::success();
        }
        return answer(service, find(), out);
    }
    void close() override {
        if (state_->closed->exchange(true)) return;
        if (state_->usesLink.load()) shared_->linkUserGone(state_->path);
    }

private:
    CallResult answer(const Guid& uuid, const std::vector<std::pair<std::string, Properties>>& found,
                      GattServicesResult& out) {
        out.status = GattCommunicationStatus::Success;
        for (const auto& [path, props] : found) {
            out.services.push_back(std::make_shared<BluezService>(shared_, state_, path, uuid));
        }
        return CallResult::success();
    }

    const std::shared_ptr<BluezGatt::Shared> shared_;
    const std::shared_ptr<GattDeviceState> state_;
};

}  // namespace

BluezGatt::BluezGatt(std::shared_ptr<BluezCore> core) : shared_(std::make_shared<Shared>(core)) {
    core->addListener(this);
}

BluezGatt::~BluezGatt() = default;

CallResult BluezGatt::deviceFromAddress(BluetoothAddress address, std::chrono::milliseconds /*timeout*/,
                                        std::shared_ptr<IBleDevice>& out) {
    out.reset();
    const AdapterState adapter = shared_->core->adapter();
    if (!adapter.sending()) return radioError();
    // Finding the device asks only BlueZ's records: it answers at once.
    const std::string path = shared_->core->readTree([&](const ObjectTree& tree) -> std::string {
        for (auto it = tree.lower_bound(adapter.path + "/"); it != tree.end() && below(it->first, adapter.path); ++it) {
            const auto dev = it->second.find(kDeviceInterface);
            if (dev == it->second.end()) continue;
            const auto* text = valueAs<std::string>(dev->second, "Address");
            if (text && parseAddress(*text) == address) return it->first;
        }
        return {};
    });
    if (path.empty()) return CallResult::success();
    auto state = std::make_shared<GattDeviceState>();
    state->path = path;
    state->address = address;
    {
        std::lock_guard lock(shared_->mutex);
        Shared::prune(shared_->devices);
        Shared::remember(shared_->devices[path], state);
    }
    out = std::make_shared<BluezDevice>(shared_, state);
    return CallResult::success();
}

void BluezGatt::objectChanged(const std::string& path, const std::string& interface, const Properties& changed,
                              bool added, const Properties& /*record*/) {
    if (interface == kDeviceInterface) {
        // The link: up with Connected or with its services resolved (BlueZ does not signal
        // Connected for every LE link), down with Connected false. Told once per change.
        const auto* connected = valueAs<bool>(changed, "Connected");
        const auto* resolved = valueAs<bool>(changed, "ServicesResolved");
        std::optional<bool> linked;
        if (connected) linked = *connected;
        if (resolved && *resolved) linked = true;
        if (!linked) return;
        const auto status = *linked ? BleConnectionStatus::Connected : BleConnectionStatus::Disconnected;
        for (const auto& d : shared_->livingAt(shared_->devices, path)) {
            if (d->heardLinked == linked) continue;
            d->heardLinked = linked;
            shared_->core->dispatch([d, status, upTo = d->statusHandlers.lastToken()] {
                if (!d->closed->load()) d->statusHandlers.deliverTo(upTo, status);
            });
        }
    } else if (interface == kGattCharacteristicInterface) {
        // A characteristic BlueZ makes as it discovers the services carries the value it holds
        // (one read before, kept in its cache): no notification of the phone.
        if (added) return;
        const auto* value = valueAs<Bytes>(changed, "Value");
        if (!value || shared_->holdForRead(path, *value)) return;
        shared_->notified(path, *value);
    }
}

}  // namespace platform::bluez
