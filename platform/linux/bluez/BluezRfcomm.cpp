#include "BluezRfcomm.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/sim_rfcomm.h"

namespace platform::bluez {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kServiceNameAttribute = 0x0100;
// The system's socket protection level of a plain socket: no encryption asked for.
constexpr int kProtectionPlain = 0;

RfcommConnectResult fail(RfcommStatus status, int error = 0) {
    return {status, -1, error != 0 ? error : sim::SimRfcomm::errorFor(status)};
}

// The text of an SDP text element (type 0x25, 0x26 or 0x27 with its 8, 16 or 32-bit length).
std::optional<std::string> sdpText(const std::vector<std::uint8_t>& v) {
    if (v.empty()) return std::nullopt;
    std::size_t head = 0;
    switch (v[0]) {
        case 0x25: head = 2; break;
        case 0x26: head = 3; break;
        case 0x27: head = 5; break;
        default: return std::nullopt;
    }
    if (v.size() < head) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 1; i < head; ++i) length = (length << 8) | v[i];
    length = std::min(length, v.size() - head);
    return std::string(v.begin() + static_cast<std::ptrdiff_t>(head),
                       v.begin() + static_cast<std::ptrdiff_t>(head + length));
}

// This process's own descriptor of the socket BlueZ handed over: close-on-exec, and blocking, as
// the stream sockets of the platform are.
int ownDescriptor(const sdbus::UnixFd& fd) {
    const int own = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (own < 0) return -1;
    const int flags = ::fcntl(own, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(own, F_SETFL, flags & ~O_NONBLOCK);
    return own;
}

bool isStreamSocket(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0;
    socklen_t size = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

std::string addressText(BluetoothAddress a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>((a >> 40) & 0xFF),
                  static_cast<unsigned>((a >> 32) & 0xFF), static_cast<unsigned>((a >> 24) & 0xFF),
                  static_cast<unsigned>((a >> 16) & 0xFF), static_cast<unsigned>((a >> 8) & 0xFF),
                  static_cast<unsigned>(a & 0xFF));
    return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

RfcommStatus BluezRfcomm::statusOf(const CallError& e) {
    if (e.ok()) return RfcommStatus::Ok;
    std::string m = e.message;
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (e.timedOut() || contains(m, "timed out") || (contains(m, "timeout") && !contains(m, "page"))) {
        return RfcommStatus::TimedOut;
    }
    if (e.name == "org.bluez.Error.NotReady") return RfcommStatus::NoAdapter;
    if (contains(m, "host is down") || contains(m, "page-timeout") || contains(m, "page timeout") ||
        contains(m, "no route"))
        return RfcommStatus::HostDown;
    // BlueZ 5.66 names a service the phone does not offer NotAvailable or Failed
    // "br-connection-profile-unavailable"; from 5.84 it is org.bluez.Error.ProfileUnavailable.
    if (e.name == "org.bluez.Error.NotAvailable" || e.name == "org.bluez.Error.DoesNotExist" ||
        e.name == "org.bluez.Error.InvalidArguments" || e.name == "org.bluez.Error.ProfileUnavailable" ||
        e.name == "org.bluez.Error.BREDR.ProfileUnavailable" || contains(m, "profile-unavailable") ||
        contains(m, "not available") || contains(m, "no such"))
        return RfcommStatus::NoService;
    if (contains(m, "refused") || contains(m, "rejected") || e.name == "org.bluez.Error.NotAuthorized" ||
        e.name == "org.bluez.Error.AuthenticationRejected")
        return RfcommStatus::Refused;
    return RfcommStatus::Failed;
}

class BluezServiceProvider;

struct BluezRfcomm::Shared : std::enable_shared_from_this<Shared> {
    struct Slot {
        std::string path;
        bool exported = false;
        bool owned = false;
        bool client = false;
        Guid uuid;
        std::weak_ptr<BluezServiceProvider> provider;
        bool registered = false;
        // Client: the connects waiting for BlueZ's link to a device, by device path (-1: none yet).
        std::map<std::string, int> waiting;
    };

    explicit Shared(std::shared_ptr<BluezCore> c) : core(std::move(c)) {}

    std::shared_ptr<BluezCore> core;
    std::mutex mutex;
    std::condition_variable linked;
    std::vector<Slot> slots;
    std::vector<std::weak_ptr<BluezServiceProvider>> providers;
    bool saidNoPaging = false;        // BlueZ without ConnectDevice was said once
    bool saidDiscoverableEnd = false;  // the adapter's discoverable time running out was said once

    // A free slot for a profile, exported; -1 when the pool is used up. For a client profile, the
    // slot already held for the UUID when there is one. Not called under the lock.
    int acquire(bool client, const Guid& uuid) {
        std::size_t i = 0;
        bool exportIt = false;
        {
            std::lock_guard lock(mutex);
            bool found = false;
            if (client) {
                for (std::size_t k = 0; k < slots.size() && !found; ++k) {
                    found = slots[k].owned && slots[k].client && slots[k].uuid == uuid;
                    if (found) i = k;
                }
                if (found && slots[i].exported) return static_cast<int>(i);
            }
            if (!found) {
                for (std::size_t k = 0; k < slots.size() && !found; ++k) {
                    found = !slots[k].owned && !slots[k].registered;
                    if (found) i = k;
                }
                if (!found) {
                    if (slots.size() >= kMaxProfiles) return -1;
                    Slot s;
                    s.path = std::string(kOwnObjectRoot) + "/profile" + std::to_string(slots.size());
                    slots.push_back(std::move(s));
                    i = slots.size() - 1;
                }
                Slot& slot = slots[i];
                slot.owned = true;
                slot.client = client;
                slot.uuid = uuid;
                slot.provider.reset();
                slot.waiting.clear();
            }
            exportIt = !slots[i].exported;
        }
        // Exported outside the lock (see BluezCore).
        if (exportIt && !exportSlot(i)) {
            std::lock_guard lock(mutex);
            slots[i].owned = false;
            return -1;
        }
        std::lock_guard lock(mutex);
        slots[i].exported = true;
        return static_cast<int>(i);
    }
    bool exportSlot(std::size_t i);
    // RegisterProfile for the slot: waits for BlueZ's answer when sync, else answers on the event thread.
    CallError registerProfile(std::size_t i, const std::map<std::string, sdbus::Variant>& options);
    void registerProfileAsync(std::size_t i, std::map<std::string, sdbus::Variant> options);
    // UnregisterProfile; the slot goes back to the pool once BlueZ answered.
    void release(std::size_t i);
    void newConnection(std::size_t i, const std::string& device, const sdbus::UnixFd& fd);
    void releasedByBluez(std::size_t i);
    std::optional<BluetoothAddress> addressOf(const std::string& devicePath) const;
    // Adapter1.Discoverable true (answered on the backend's thread).
    void makeDiscoverable(const std::string& adapter);
};

// The PC's service: its profile is registered while it advertises.
class BluezServiceProvider final : public IRfcommServiceProvider, public std::enable_shared_from_this<BluezServiceProvider> {
public:
    BluezServiceProvider(std::shared_ptr<BluezRfcomm::Shared> shared, Guid id) : shared_(std::move(shared)), id_(id) {}
    ~BluezServiceProvider() override {
        if (slot_ >= 0) shared_->release(static_cast<std::size_t>(slot_));
    }

    CallResult bindListener(RfcommConnectionHandler onConnection, int protectionLevel) override {
        std::lock_guard lock(mutex_);
        handler_ = std::make_shared<RfcommConnectionHandler>(std::move(onConnection));
        protection_ = protectionLevel;
        return CallResult::success();
    }
    CallResult setSdpAttribute(std::uint16_t attributeId, std::vector<std::uint8_t> value) override {
        std::lock_guard lock(mutex_);
        if (attributeId == kServiceNameAttribute) {
            if (auto text = sdpText(value)) name_ = *text;
        }
        attributes_[attributeId] = std::move(value);
        return CallResult::success();
    }
    CallResult startAdvertising(bool radioDiscoverable) override {
        const AdapterState adapter = shared_->core->adapter();
        if (!adapter.present()) return CallResult::failure(kErrorDeviceNotConnected, "no Bluetooth radio");
        std::map<std::string, sdbus::Variant> options;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) return CallResult::failure(kErrorUnexpected, "no listener is bound to the service");
            if (slot_ >= 0) return CallResult::success();
            options = optionsLocked();
        }
        const int slot = shared_->acquire(false, id_);
        if (slot < 0) return CallResult::failure(kErrorUnexpected, "no profile object is free");
        {
            std::lock_guard lock(shared_->mutex);
            shared_->slots[static_cast<std::size_t>(slot)].provider = weak_from_this();
        }
        if (const CallError e = shared_->registerProfile(static_cast<std::size_t>(slot), options); !e.ok()) {
            shared_->core->log("Bluetooth: RegisterProfile failed: " + e.text());
            shared_->release(static_cast<std::size_t>(slot));
            return callResultOf(e);
        }
        {
            std::lock_guard lock(mutex_);
            slot_ = slot;
            discoverable_ = radioDiscoverable;
        }
        if (radioDiscoverable) shared_->makeDiscoverable(adapter.path);
        return CallResult::success();
    }
    // The service wants the radio discoverable while it is offered.
    bool wantsDiscoverable() const {
        std::lock_guard lock(mutex_);
        return slot_ >= 0 && discoverable_;
    }

    // ---- for the pool ----
    std::shared_ptr<RfcommConnectionHandler> handler() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }
    // BlueZ came back: the profile is registered again.
    void registerAgain() {
        std::map<std::string, sdbus::Variant> options;
        int slot;
        {
            std::lock_guard lock(mutex_);
            slot = slot_;
            options = optionsLocked();
        }
        if (slot >= 0) shared_->registerProfileAsync(static_cast<std::size_t>(slot), std::move(options));
    }

private:
    std::map<std::string, sdbus::Variant> optionsLocked() const {
        return {{"Name", sdbus::Variant(name_)},
                {"Role", sdbus::Variant(std::string("server"))},
                {"Channel", sdbus::Variant(static_cast<std::uint16_t>(BluezRfcomm::kServerChannel))},
                // Every level above a plain socket asks for an encrypted link.
                {"RequireAuthentication", sdbus::Variant(protection_ != kProtectionPlain)},
                // The service asks the user itself, after the phone said who it is.
                {"RequireAuthorization", sdbus::Variant(false)},
                {"AutoConnect", sdbus::Variant(false)}};
    }

    const std::shared_ptr<BluezRfcomm::Shared> shared_;
    const Guid id_;
    mutable std::mutex mutex_;
    std::shared_ptr<RfcommConnectionHandler> handler_;
    int protection_ = kProtectionPlain;
    std::string name_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> attributes_;
    int slot_ = -1;
    bool discoverable_ = false;
};

// ---- the pool ----

void BluezRfcomm::Shared::makeDiscoverable(const std::string& adapter) {
    std::weak_ptr<BluezCore> weak = core;
    core->callAsync(adapter, kPropertiesInterface, "Set",
                    [](sdbus::MethodCall& m) {
                        m << std::string(kAdapterInterface) << std::string("Discoverable") << sdbus::Variant(true);
                    },
                    [weak](const CallError& e) {
                        auto c = weak.lock();
                        if (c && !e.ok()) c->log("Bluetooth: cannot make the adapter discoverable: " + e.text());
                    });
}

bool BluezRfcomm::Shared::exportSlot(std::size_t i) {
    std::string path;
    {
        std::lock_guard lock(mutex);
        path = slots[i].path;
    }
    std::weak_ptr<Shared> weak = weak_from_this();
    // Only BlueZ hands the profile connections or takes it back: any other caller on the bus is
    // refused.
    return core->exportObject(path, [weak, i](sdbus::IObject& object) {
        object.registerMethod("Release").onInterface(kProfileInterface).withNoReply().implementedAs([weak, i, &object] {
            auto self = weak.lock();
            if (!self || !self->core->fromBluez(object)) return;
            self->core->work([weak, i] {
                if (auto s = weak.lock()) s->releasedByBluez(i);
            });
        });
        object.registerMethod("NewConnection")
            .onInterface(kProfileInterface)
            .withInputParamNames("device", "fd", "fd_properties")
            .implementedAs([weak, i, &object](const sdbus::ObjectPath& device, const sdbus::UnixFd& fd,
                                              const std::map<std::string, sdbus::Variant>& /*properties*/) {
                auto self = weak.lock();
                if (!self) throw sdbus::Error("org.bluez.Error.Rejected", "the profile has gone");
                if (!self->core->fromBluez(object)) throw sdbus::Error("org.bluez.Error.NotPermitted", "not BlueZ");
                self->newConnection(i, device, fd);
            });
        object.registerMethod("RequestDisconnection")
            .onInterface(kProfileInterface)
            .withInputParamNames("device")
            .implementedAs([weak, &object](const sdbus::ObjectPath& device) {
                auto self = weak.lock();
                if (!self) return;
                if (!self->core->fromBluez(object)) throw sdbus::Error("org.bluez.Error.NotPermitted", "not BlueZ");
                // The stream belongs to whoever took it; it ends when the link does.
                self->core->log("Bluetooth: BlueZ asks to let " + std::string(device) + " go");
            });
    });
}

CallError BluezRfcomm::Shared::registerProfile(std::size_t i, const std::map<std::string, sdbus::Variant>& options) {
    std::string path;
    Guid uuid;
    {
        std::lock_guard lock(mutex);
        path = slots[i].path;
        uuid = slots[i].uuid;
    }
    const CallError e = core->call(kBluezRoot, kProfileManagerInterface, "RegisterProfile", [&](sdbus::MethodCall& m) {
        m << sdbus::ObjectPath(path) << uuidText(uuid) << options;
    });
    if (e.ok()) {
        std::lock_guard lock(mutex);
        slots[i].registered = true;
    }
    return e;
}

void BluezRfcomm::Shared::registerProfileAsync(std::size_t i, std::map<std::string, sdbus::Variant> options) {
    std::string path;
    Guid uuid;
    {
        std::lock_guard lock(mutex);
        path = slots[i].path;
        uuid = slots[i].uuid;
    }
    std::weak_ptr<Shared> weak = weak_from_this();
    core->callAsync(
        kBluezRoot, kProfileManagerInterface, "RegisterProfile",
        [path, uuid, options = std::move(options)](sdbus::MethodCall& m) {
            m << sdbus::ObjectPath(path) << uuidText(uuid) << options;
        },
        [weak, i](const CallError& e) {
            auto self = weak.lock();
            if (!self) return;
            if (!e.ok()) {
                self->core->log("Bluetooth: RegisterProfile failed: " + e.text());
                return;
            }
            std::lock_guard lock(self->mutex);
            self->slots[i].registered = true;
        });
}

void BluezRfcomm::Shared::release(std::size_t i) {
    std::string path;
    {
        std::lock_guard lock(mutex);
        Slot& slot = slots[i];
        slot.owned = false;
        slot.provider.reset();
        if (!slot.registered) return;
        path = slot.path;
    }
    std::weak_ptr<Shared> weak = weak_from_this();
    core->callAsync(
        kBluezRoot, kProfileManagerInterface, "UnregisterProfile",
        [path](sdbus::MethodCall& m) { m << sdbus::ObjectPath(path); },
        [weak, i](const CallError&) {
            // Whatever the answer, BlueZ no longer holds the profile (or never did): the object is free.
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex);
                if (!self->slots[i].owned) self->slots[i].registered = false;
            }
        });
}

void BluezRfcomm::Shared::releasedByBluez(std::size_t i) {
    std::lock_guard lock(mutex);
    if (i < slots.size()) slots[i].registered = false;
}

std::optional<BluetoothAddress> BluezRfcomm::Shared::addressOf(const std::string& devicePath) const {
    const ObjectInterfaces object = core->object(devicePath);
    if (const auto it = object.find(kDeviceInterface); it != object.end()) {
        if (const auto* text = valueAs<std::string>(it->second, "Address")) return parseAddress(*text);
    }
    // BlueZ names device objects after their address: .../dev_AA_BB_CC_DD_EE_FF.
    const auto at = devicePath.rfind("/dev_");
    if (at == std::string::npos) return std::nullopt;
    std::string text = devicePath.substr(at + 5);
    std::replace(text.begin(), text.end(), '_', ':');
    return parseAddress(text);
}

// On the bus's event thread: under the pool's lock, which nothing holds while calling into the bus.
void BluezRfcomm::Shared::newConnection(std::size_t i, const std::string& device, const sdbus::UnixFd& fd) {
    // What BlueZ hands over is a connected stream socket; anything else (a pipe, a file) is no link.
    if (!isStreamSocket(fd.get())) throw sdbus::Error("org.bluez.Error.Rejected", "not a stream socket");
    const int own = ownDescriptor(fd);
    if (own < 0) throw sdbus::Error("org.bluez.Error.Rejected", "the socket cannot be taken");
    std::shared_ptr<RfcommConnectionHandler> handler;
    {
        std::unique_lock lock(mutex);
        if (i >= slots.size() || !slots[i].owned) {
            lock.unlock();
            ::close(own);
            throw sdbus::Error("org.bluez.Error.Rejected", "the profile has gone");
        }
        Slot& slot = slots[i];
        if (slot.client) {
            const auto it = slot.waiting.find(device);
            if (it == slot.waiting.end() || it->second >= 0) {
                lock.unlock();
                ::close(own);
                throw sdbus::Error("org.bluez.Error.Rejected", "no connect waits for this link");
            }
            it->second = own;
            lock.unlock();
            linked.notify_all();
            return;
        }
        if (auto provider = slot.provider.lock()) handler = provider->handler();
    }
    if (!handler || !*handler) {
        ::close(own);
        throw sdbus::Error("org.bluez.Error.Rejected", "no listener");
    }
    // The descriptor belongs to the handler from here on (on the delivery thread; one that never
    // gets there is closed).
    struct Owned {
        int fd = -1;
        ~Owned() {
            // BlueZ keeps its own copy of the socket: only a shutdown ends the link.
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
                ::close(fd);
            }
        }
    };
    auto socket = std::make_shared<Owned>();
    socket->fd = own;
    core->dispatch([handler, socket, peer = addressOf(device).value_or(0)] {
        (*handler)(std::exchange(socket->fd, -1), peer);
    });
}

// ---- the area ----

BluezRfcomm::BluezRfcomm(std::shared_ptr<BluezCore> core) : shared_(std::make_shared<Shared>(core)) {
    core->addListener(this);
    // The service's stop ends a connect that waits for BlueZ's socket.
    core->addStopWaker([weak = std::weak_ptr<Shared>(shared_)] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex);
            self->linked.notify_all();
        }
    });
}

BluezRfcomm::~BluezRfcomm() = default;

std::shared_ptr<IRfcommServiceProvider> BluezRfcomm::createServiceProvider(const Guid& serviceId, CallResult& result) {
    if (!shared_->core->adapter().present()) {
        result = CallResult::failure(kErrorDeviceNotConnected, "no Bluetooth radio");
        return nullptr;
    }
    auto provider = std::make_shared<BluezServiceProvider>(shared_, serviceId);
    std::lock_guard lock(shared_->mutex);
    auto& list = shared_->providers;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(provider);
    result = CallResult::success();
    return provider;
}

void BluezRfcomm::bluezChanged(bool present) {
    std::vector<std::shared_ptr<BluezServiceProvider>> living;
    std::vector<std::size_t> clients;
    {
        std::lock_guard lock(shared_->mutex);
        for (std::size_t i = 0; i < shared_->slots.size(); ++i) {
            auto& slot = shared_->slots[i];
            // A BlueZ that left forgot every profile; one that came back knows none yet.
            slot.registered = false;
            if (present && slot.owned && slot.client) clients.push_back(i);
        }
        // A connect that waits for BlueZ's socket ends once BlueZ is gone.
        if (!present) shared_->linked.notify_all();
        if (present) {
            for (const auto& w : shared_->providers) {
                if (auto p = w.lock()) living.push_back(std::move(p));
            }
        }
    }
    for (const auto& p : living) p->registerAgain();
    for (std::size_t i : clients) {
        shared_->registerProfileAsync(i, {{"Role", sdbus::Variant(std::string("client"))},
                                          {"AutoConnect", sdbus::Variant(false)}});
    }
}

void BluezRfcomm::adapterChanged(const AdapterState& before, const AdapterState& now) {
    // BlueZ ends discoverability by itself after DiscoverableTimeout (180 s by default), and a radio
    // switched off and on again is not discoverable: the PC's service stays discoverable while it is
    // offered so, as the desktop system keeps it.
    if (!now.sending() || now.discoverable) return;
    const bool lost = before.path == now.path && before.sending() && before.discoverable;
    const bool back = !before.sending() || before.path != now.path;
    if (!lost && !back) return;
    bool wanted = false;
    bool say = false;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& w : shared_->providers) {
            if (auto p = w.lock(); p && p->wantsDiscoverable()) wanted = true;
        }
        if (wanted && lost && !shared_->saidDiscoverableEnd) say = shared_->saidDiscoverableEnd = true;
    }
    if (!wanted) return;
    if (say) {
        shared_->core->log("Bluetooth: the adapter stopped being discoverable (BlueZ's DiscoverableTimeout); it is made "
                           "discoverable again while the PC's RFCOMM service is offered");
    }
    shared_->makeDiscoverable(now.path);
}

RfcommConnectResult BluezRfcomm::connect(BluetoothAddress device, const RfcommService& service,
                                         std::chrono::milliseconds timeout) {
    if (service.channel != 0) return fail(RfcommStatus::Failed, EOPNOTSUPP);
    const AdapterState adapter = shared_->core->adapter();
    // A radio that is off pages nobody: the stack answers at once.
    if (!adapter.sending()) return fail(RfcommStatus::NoAdapter);
    const auto deadline =
        Clock::now() + std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), kLongestConnect);
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds(1));
    };
    auto& core = *shared_->core;

    const auto findDevice = [&](const ObjectTree& tree) -> std::string {
        for (auto it = tree.lower_bound(adapter.path + "/"); it != tree.end(); ++it) {
            if (it->first.compare(0, adapter.path.size() + 1, adapter.path + "/") != 0) break;
            const auto dev = it->second.find(kDeviceInterface);
            if (dev == it->second.end()) continue;
            const auto* text = valueAs<std::string>(dev->second, "Address");
            if (text && parseAddress(*text) == device) return it->first;
        }
        return {};
    };
    std::string devicePath = core.readTree(findDevice);
    if (devicePath.empty()) {
        // A phone BlueZ has no record of is paged through Adapter1.ConnectDevice, one of BlueZ's
        // experimental methods (absent unless bluetoothd runs with them). Its AddressType takes only
        // the LE types; without it the address is BR/EDR, as here (src/adapter.c, connect_device).
        sdbus::ObjectPath made;
        const CallError e = core.call(
            adapter.path, kAdapterInterface, "ConnectDevice",
            [&](sdbus::MethodCall& m) {
                m << std::map<std::string, sdbus::Variant>{{"Address", sdbus::Variant(addressText(device))}};
            },
            [&](sdbus::MethodReply& r) { r >> made; }, left());
        if (e.name == "org.bluez.Error.AlreadyExists") {
            // Known meanwhile: its record is in the tree once BlueZ's signal of it came.
            core.waitForTree([&](const ObjectTree& tree) { return !findDevice(tree).empty(); },
                             std::min(deadline, Clock::now() + std::chrono::seconds(2)));
            made = sdbus::ObjectPath(core.readTree(findDevice));
        } else if (!e.ok()) {
            if (e.name == "org.freedesktop.DBus.Error.UnknownMethod") {
                bool say = false;
                {
                    std::lock_guard lock(shared_->mutex);
                    say = !std::exchange(shared_->saidNoPaging, true);
                }
                if (say) {
                    core.log("Bluetooth: BlueZ cannot page a phone it has no record of here (Adapter1.ConnectDevice "
                             "is one of its experimental methods, which this bluetoothd does not offer): such a "
                             "phone is reached only once BlueZ knows it (paired, or heard)");
                }
                return fail(RfcommStatus::HostDown);
            }
            if (e.timedOut()) return fail(RfcommStatus::TimedOut);
            const RfcommStatus s = statusOf(e);
            return fail(s == RfcommStatus::Failed || s == RfcommStatus::NoService ? RfcommStatus::HostDown : s);
        }
        devicePath = made;
        if (devicePath.empty()) return fail(RfcommStatus::HostDown);
    }

    // The client profile of the service class, registered once.
    const int slot = shared_->acquire(true, service.serviceClass);
    if (slot < 0) return fail(RfcommStatus::Failed, EMFILE);
    bool registered = false;
    {
        std::lock_guard lock(shared_->mutex);
        auto& s = shared_->slots[static_cast<std::size_t>(slot)];
        registered = s.registered;
        if (s.waiting.count(devicePath)) return fail(RfcommStatus::Failed, EBUSY);
        s.waiting[devicePath] = -1;
    }
    const auto i = static_cast<std::size_t>(slot);
    auto stopWaiting = [&]() -> int {
        std::lock_guard lock(shared_->mutex);
        auto& waiting = shared_->slots[i].waiting;
        const auto it = waiting.find(devicePath);
        if (it == waiting.end()) return -1;
        const int fd = it->second;
        waiting.erase(it);
        return fd;
    };
    if (!registered) {
        if (const CallError e = shared_->registerProfile(
                i, {{"Role", sdbus::Variant(std::string("client"))}, {"AutoConnect", sdbus::Variant(false)}});
            !e.ok() && e.name != "org.bluez.Error.AlreadyExists") {
            stopWaiting();
            core.log("Bluetooth: RegisterProfile (client) failed: " + e.text());
            // BlueZ (5.60 and later) refuses a UUID another process registered already:
            // NotPermitted "UUID already registered".
            if (e.name == "org.bluez.Error.NotPermitted") return fail(RfcommStatus::Failed, EADDRINUSE);
            return fail(e.timedOut() ? RfcommStatus::TimedOut : RfcommStatus::Failed);
        }
    }
    const std::string uuid = uuidText(service.serviceClass);
    CallError e;
    while (true) {
        e = core.call(devicePath, kDeviceInterface, "ConnectProfile", [&](sdbus::MethodCall& m) { m << uuid; }, {}, left());
        // BlueZ answers InProgress ("br-connection-busy") while it still looks the device's
        // services up (after ConnectDevice) or connects it otherwise: asked again shortly, within
        // the caller's time.
        if (e.name != "org.bluez.Error.InProgress" || core.stopping() || Clock::now() + kBusyPause >= deadline) break;
        std::unique_lock lock(shared_->mutex);
        shared_->linked.wait_for(lock, kBusyPause, [&] { return core.stopping() || !core.bluezPresent(); });
    }
    if (e.ok()) {
        // BlueZ hands the socket over before it answers; a late one still counts within the time-out.
        std::unique_lock lock(shared_->mutex);
        shared_->linked.wait_until(lock, deadline, [&] {
            const auto& waiting = shared_->slots[i].waiting;
            const auto it = waiting.find(devicePath);
            return it == waiting.end() || it->second >= 0 || core.stopping() || !core.bluezPresent();
        });
    }
    const int fd = stopWaiting();
    if (fd >= 0) return {RfcommStatus::Ok, fd, 0};
    if (e.ok()) return fail(RfcommStatus::TimedOut);
    if (e.timedOut()) {
        // The attempt is given up, not left to finish behind the caller's back.
        core.callAsync(devicePath, kDeviceInterface, "DisconnectProfile", [uuid](sdbus::MethodCall& m) { m << uuid; });
    }
    core.log("Bluetooth: ConnectProfile " + devicePath + " failed: " + e.text());
    return fail(statusOf(e));
}

}  // namespace platform::bluez
