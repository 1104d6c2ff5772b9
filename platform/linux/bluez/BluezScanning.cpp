#include "BluezScanning.h"

#include <algorithm>

#include <sdbus-c++/sdbus-c++.h>

#include "HandlerSet.h"

namespace platform::bluez {
namespace {

constexpr std::uint8_t kFlagsType = 0x01;
constexpr std::uint8_t kServiceData16Type = 0x16;
constexpr std::uint8_t kServiceData32Type = 0x20;
constexpr std::uint8_t kServiceData128Type = 0x21;
constexpr std::uint8_t kManufacturerType = 0xFF;
// The tail of UUIDs in the Bluetooth base range, which go on the air in their short forms.
constexpr const char* kBaseUuidTail = "-0000-1000-8000-00805f9b34fb";

bool advertisementProperty(const std::string& name) {
    return name == "ManufacturerData" || name == "ServiceData" || name == "RSSI" || name == "AdvertisingFlags" ||
           name == "AdvertisingData";
}

// A service data section: the UUID in its shortest form (little-endian), then the data.
std::optional<BleDataSection> serviceDataSection(const std::string& uuid, const Bytes& data) {
    const auto guid = uuidOf(uuid);
    if (!guid) return std::nullopt;
    BleDataSection s;
    std::string lower = uuidText(*guid);
    if (lower.size() == 36 && lower.compare(8, std::string::npos, kBaseUuidTail) == 0) {
        const bool short16 = lower.compare(0, 4, "0000") == 0;
        s.dataType = short16 ? kServiceData16Type : kServiceData32Type;
        const int n = short16 ? 2 : 4;
        for (int i = 0; i < n; ++i) s.data.push_back(guid->bytes[3 - i]);
    } else {
        s.dataType = kServiceData128Type;
        for (int i = 15; i >= 0; --i) s.data.push_back(guid->bytes[static_cast<std::size_t>(i)]);
    }
    s.data.insert(s.data.end(), data.begin(), data.end());
    return s;
}

}  // namespace

bool BluezScanning::packetOf(const ObjectInterfaces& device, BleAdvertisementReceived& out) {
    const auto it = device.find(kDeviceInterface);
    if (it == device.end()) return false;
    const Properties& p = it->second;
    const auto* addressText = valueAs<std::string>(p, "Address");
    const auto address = addressText ? parseAddress(*addressText) : std::nullopt;
    if (!address) return false;
    out = {};
    out.address = *address;
    // BlueZ merges advertisements and scan responses into one record of the device and does not
    // say which kind of packet it heard: every event reads as a connectable advertisement.
    out.type = BleAdvertisementType::ConnectableUndirected;
    if (const auto* rssi = valueAs<std::int64_t>(p, "RSSI")) {
        out.rssi = static_cast<std::int16_t>(std::clamp<std::int64_t>(*rssi, INT16_MIN, INT16_MAX));
    }
    if (const auto* flags = valueAs<Bytes>(p, "AdvertisingFlags"); flags && !flags->empty()) {
        out.sections.push_back({kFlagsType, *flags});
    }
    if (const auto* data = valueAs<std::map<std::uint8_t, Bytes>>(p, "AdvertisingData")) {
        for (const auto& [type, bytes] : *data) {
            if (type == kFlagsType || type == kManufacturerType || type == kServiceData16Type ||
                type == kServiceData32Type || type == kServiceData128Type)
                continue;
            out.sections.push_back({type, bytes});
        }
    }
    if (const auto* services = valueAs<std::map<std::string, Bytes>>(p, "ServiceData")) {
        for (const auto& [uuid, bytes] : *services) {
            if (auto s = serviceDataSection(uuid, bytes)) out.sections.push_back(std::move(*s));
        }
    }
    // The maker's form carries its manufacturer data as the last section.
    if (const auto* items = valueAs<std::map<std::uint16_t, Bytes>>(p, "ManufacturerData")) {
        for (const auto& [company, bytes] : *items) {
            BleDataSection s{kManufacturerType, {static_cast<std::uint8_t>(company & 0xFF), static_cast<std::uint8_t>(company >> 8)}};
            s.data.insert(s.data.end(), bytes.begin(), bytes.end());
            out.sections.push_back(std::move(s));
            out.manufacturerData.push_back({company, bytes});
        }
    }
    return true;
}

// ---- the session ----

struct BluezScanning::Shared : std::enable_shared_from_this<Shared> {
    enum class Session { Off, Starting, On, Stopping };

    explicit Shared(std::shared_ptr<BluezCore> c) : core(std::move(c)) {}

    std::shared_ptr<BluezCore> core;
    std::mutex mutex;
    std::vector<std::weak_ptr<Watcher>> watchers;
    int holders = 0;  // running watchers that hold the session
    Session session = Session::Off;
    std::string adapter;          // the session's adapter
    std::uint64_t epoch = 0;      // answers of an older session are not this one's
    bool discovering = false;     // BlueZ reported discovery on during this session

    void acquire(const std::string& adapterPath);
    void release();
    // Every running watcher is aborted; the session ends (its answers no longer count).
    void abortAll(const std::string& why, bool stopAtBluez);
    std::vector<std::shared_ptr<Watcher>> living();

private:
    // What the session needs now; caller holds mutex.
    void settleLocked(bool& start, bool& stop, std::string& on, std::uint64_t& at);
    void send(bool start, bool stop, const std::string& on, std::uint64_t at);
    void started(std::uint64_t at, const CallError& e);
    void stopped(std::uint64_t at);
};

class BluezScanning::Watcher final : public IBleAdvertisementWatcher {
public:
    explicit Watcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Watcher() override {
        if (stopHolding()) shared_->release();
    }

    CallResult setScanningMode(BleScanningMode mode) override {
        std::lock_guard lock(mutex_);
        if (status_ != BleWatcherStatus::Created) return CallResult::failure(kErrorIllegalMethodCall, "the watcher already started");
        // BlueZ's discovery always scans actively; a passive watcher hears the same.
        mode_ = mode;
        return CallResult::success();
    }
    CallResult addReceived(ReceivedHandler handler, HandlerToken& token) override {
        token = handlers_.add(std::move(handler));
        return CallResult::success();
    }
    CallResult removeReceived(HandlerToken token) override {
        handlers_.remove(token);
        return CallResult::success();
    }
    CallResult start() override {
        const AdapterState adapter = shared_->core->adapter();
        {
            std::lock_guard lock(mutex_);
            if (status_ == BleWatcherStatus::Started) return CallResult::success();
            if (!adapter.sending()) {
                // Without an adapter or with the radio off the stack gives the watcher up at once.
                status_ = BleWatcherStatus::Aborted;
                return CallResult::success();
            }
            status_ = BleWatcherStatus::Started;
            holds_ = true;
        }
        shared_->acquire(adapter.path);
        return CallResult::success();
    }
    CallResult stop() override {
        {
            std::lock_guard lock(mutex_);
            if (status_ == BleWatcherStatus::Started || status_ == BleWatcherStatus::Aborted) status_ = BleWatcherStatus::Stopped;
        }
        if (stopHolding()) shared_->release();
        return CallResult::success();
    }
    BleWatcherStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    // For the session (event thread): true when it held the session.
    bool abort() {
        std::lock_guard lock(mutex_);
        if (status_ == BleWatcherStatus::Started) status_ = BleWatcherStatus::Aborted;
        return std::exchange(holds_, false);
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return status_ == BleWatcherStatus::Started;
    }
    std::uint64_t lastHandler() const { return handlers_.lastToken(); }
    void deliver(const BleAdvertisementReceived& packet, std::uint64_t upTo) {
        // A packet on its way when the watcher stopped is not heard.
        if (running()) handlers_.deliverTo(upTo, packet);
    }

private:
    bool stopHolding() {
        std::lock_guard lock(mutex_);
        return std::exchange(holds_, false);
    }

    const std::shared_ptr<Shared> shared_;
    mutable std::mutex mutex_;
    BleWatcherStatus status_ = BleWatcherStatus::Created;
    BleScanningMode mode_ = BleScanningMode::Passive;
    bool holds_ = false;
    HandlerSet<BleAdvertisementReceived> handlers_;
};

std::vector<std::shared_ptr<BluezScanning::Watcher>> BluezScanning::Shared::living() {
    std::vector<std::shared_ptr<Watcher>> out;
    std::lock_guard lock(mutex);
    for (const auto& w : watchers) {
        if (auto p = w.lock()) out.push_back(std::move(p));
    }
    return out;
}

void BluezScanning::Shared::settleLocked(bool& start, bool& stop, std::string& on, std::uint64_t& at) {
    start = stop = false;
    if (session == Session::Off && holders > 0) {
        const AdapterState a = core->adapter();
        if (!a.sending()) return;  // the radio change that follows aborts the holders
        session = Session::Starting;
        adapter = a.path;
        discovering = false;
        ++epoch;
        start = true;
    } else if (session == Session::On && holders == 0) {
        session = Session::Stopping;
        stop = true;
    }
    on = adapter;
    at = epoch;
}

void BluezScanning::Shared::send(bool start, bool stop, const std::string& on, std::uint64_t at) {
    std::weak_ptr<Shared> weak = weak_from_this();
    if (start) {
        // Every advertisement, each time it is heard, and only LE discovery.
        core->callAsync(
            on, kAdapterInterface, "SetDiscoveryFilter",
            [](sdbus::MethodCall& m) {
                m << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))},
                                                           {"DuplicateData", sdbus::Variant(true)}};
            },
            [weak, on, at](const CallError& e) {
                auto self = weak.lock();
                if (!self) return;
                // A BlueZ that cannot filter still discovers: the session goes on without it.
                if (!e.ok()) self->core->log("Bluetooth: SetDiscoveryFilter failed: " + e.text());
                self->core->callAsync(on, kAdapterInterface, "StartDiscovery", {}, [weak, at](const CallError& e2) {
                    if (auto s = weak.lock()) s->started(at, e2);
                });
            });
    } else if (stop) {
        core->callAsync(on, kAdapterInterface, "StopDiscovery", {}, [weak, at](const CallError&) {
            if (auto self = weak.lock()) self->stopped(at);
        });
    }
}

void BluezScanning::Shared::acquire(const std::string& /*adapterPath*/) {
    bool start, stop;
    std::string on;
    std::uint64_t at;
    {
        std::lock_guard lock(mutex);
        ++holders;
        settleLocked(start, stop, on, at);
    }
    send(start, stop, on, at);
}

void BluezScanning::Shared::release() {
    bool start, stop;
    std::string on;
    std::uint64_t at;
    {
        std::lock_guard lock(mutex);
        if (holders > 0) --holders;
        settleLocked(start, stop, on, at);
    }
    send(start, stop, on, at);
}

void BluezScanning::Shared::started(std::uint64_t at, const CallError& e) {
    if (!e.ok()) {
        {
            std::lock_guard lock(mutex);
            if (at != epoch || session != Session::Starting) return;
        }
        // A busy BlueZ may have made the session after the call stopped waiting: it is given
        // back, or every later StartDiscovery of this process would be answered InProgress.
        abortAll("StartDiscovery failed: " + e.text(), e.timedOut());
        return;
    }
    bool start, stop;
    std::string on;
    std::uint64_t next;
    {
        std::lock_guard lock(mutex);
        if (at != epoch || session != Session::Starting) return;
        session = Session::On;
        settleLocked(start, stop, on, next);
    }
    send(start, stop, on, next);
}

void BluezScanning::Shared::stopped(std::uint64_t at) {
    bool start, stop;
    std::string on;
    std::uint64_t next;
    {
        std::lock_guard lock(mutex);
        if (at != epoch || session != Session::Stopping) return;
        session = Session::Off;
        settleLocked(start, stop, on, next);
    }
    send(start, stop, on, next);
}

void BluezScanning::Shared::abortAll(const std::string& why, bool stopAtBluez) {
    std::string on;
    std::uint64_t at = 0;
    std::vector<std::shared_ptr<Watcher>> targets;
    {
        std::lock_guard lock(mutex);
        const bool active = session != Session::Off;
        for (const auto& w : watchers) {
            if (auto p = w.lock()) targets.push_back(std::move(p));
        }
        holders = 0;
        if (active && stopAtBluez) {
            // Whatever BlueZ still keeps of the session is given back.
            session = Session::Stopping;
            on = adapter;
        } else {
            session = Session::Off;
        }
        at = ++epoch;
    }
    int aborted = 0;
    for (const auto& w : targets) aborted += w->abort() ? 1 : 0;
    if (aborted > 0) core->log("Bluetooth: " + std::to_string(aborted) + " advertisement watcher(s) aborted: " + why);
    send(false, !on.empty(), on, at);
}

// ---- the area ----

BluezScanning::BluezScanning(std::shared_ptr<BluezCore> core) : shared_(std::make_shared<Shared>(core)) {
    core->addListener(this);
}

BluezScanning::~BluezScanning() = default;

std::shared_ptr<IBleAdvertisementWatcher> BluezScanning::createWatcher(CallResult& result) {
    auto watcher = std::make_shared<Watcher>(shared_);
    std::lock_guard lock(shared_->mutex);
    auto& list = shared_->watchers;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(watcher);
    result = CallResult::success();
    return watcher;
}

void BluezScanning::adapterChanged(const AdapterState& /*before*/, const AdapterState& now) {
    bool abort = false, stopAtBluez = false;
    std::string why;
    std::string scanned;
    {
        std::lock_guard lock(shared_->mutex);
        scanned = shared_->adapter;
    }
    // An adapter that stays while another became the default keeps scanning for this process
    // until told otherwise.
    const bool scannedStays =
        !scanned.empty() && scanned != now.path && shared_->core->object(scanned).count(kAdapterInterface) > 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->session == Shared::Session::Off && shared_->holders == 0) return;
        if (!now.sending() || now.path != shared_->adapter) {
            // BlueZ drops the discovery sessions of an adapter that goes off or away.
            abort = true;
            // (once: a session already being stopped is not stopped again)
            stopAtBluez = scannedStays && shared_->adapter == scanned &&
                          (shared_->session == Shared::Session::Starting || shared_->session == Shared::Session::On);
            why = stopAtBluez      ? "another Bluetooth adapter became the default"
                  : now.present() ? "the Bluetooth radio went off"
                                  : "the Bluetooth adapter went away";
        } else if (now.discovering) {
            if (shared_->session == Shared::Session::Starting || shared_->session == Shared::Session::On) {
                shared_->discovering = true;
            }
        } else if (shared_->session == Shared::Session::On && shared_->discovering) {
            abort = true;
            stopAtBluez = true;
            why = "discovery ended without this process stopping it";
        }
    }
    if (abort) shared_->abortAll(why, stopAtBluez);
}

void BluezScanning::objectChanged(const std::string& path, const std::string& interface, const Properties& changed,
                                  bool added) {
    if (interface != kDeviceInterface) return;
    if (std::none_of(changed.begin(), changed.end(), [](const auto& kv) { return advertisementProperty(kv.first); })) {
        return;
    }
    // A device object that merely appeared from BlueZ's cache was not heard now.
    if (added && !changed.count("RSSI")) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->session == Shared::Session::Off || shared_->holders == 0) return;
        if (path.compare(0, shared_->adapter.size() + 1, shared_->adapter + "/") != 0) return;
    }
    BleAdvertisementReceived packet;
    if (!packetOf(shared_->core->object(path), packet)) return;
    for (const auto& w : shared_->living()) {
        shared_->core->dispatch([w, packet, upTo = w->lastHandler()] { w->deliver(packet, upTo); }, true);
    }
}

}  // namespace platform::bluez
