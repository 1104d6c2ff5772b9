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

bool BluezScanning::packetOf(const Properties& p, BleAdvertisementReceived& out) {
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

// What the session is and what an answer means are judged by BlueZ's notices in their order, never
// by the object tree: a busy backend's thread finds the tree ahead of them (an adapter removed and
// back already under the same path, a radio off and on again).
struct BluezScanning::Shared : std::enable_shared_from_this<Shared> {
    // Starting and Stopping have a call to BlueZ under way; its answer settles the session.
    enum class Session { Off, Starting, On, Stopping };

    explicit Shared(std::shared_ptr<BluezCore> c) : core(std::move(c)) {}

    std::shared_ptr<BluezCore> core;
    std::mutex mutex;
    std::vector<std::weak_ptr<Watcher>> watchers;
    int holders = 0;  // running watchers that hold the session
    Session session = Session::Off;
    std::string adapter;          // the session's adapter
    std::uint64_t epoch = 0;      // the call under way; answers of an older one do not count
    bool discovering = false;     // BlueZ reported discovery on during this session
    bool stale = false;           // the adapter of the call under way went meanwhile
    bool radioLost = false;       // its radio went off meanwhile
    AdapterState told;            // the default adapter as the notices told it so far

    void acquire();
    void release();
    // The notices, on the backend's thread.
    void adapterRemoved(const std::string& path);
    void adapterChanged(const AdapterState& now);
    std::vector<std::shared_ptr<Watcher>> living();

private:
    struct Send {
        enum { None, Start, Stop } kind = None;
        std::string on;
        std::uint64_t at = 0;
    };
    // What the session needs now; caller holds mutex.
    Send settleLocked();
    // The running watchers give the session up (aborted outside the lock); caller holds mutex.
    std::vector<std::shared_ptr<Watcher>> dropHoldersLocked();
    void abort(const std::vector<std::shared_ptr<Watcher>>& targets, const std::string& why);
    void send(const Send& s);
    void filtered(std::uint64_t at, const CallError& e);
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
        shared_->acquire();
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

BluezScanning::Shared::Send BluezScanning::Shared::settleLocked() {
    Send s;
    if (session == Session::Off && holders > 0) {
        // Started on the adapter the notices told, while the tree still holds it sending: a tree
        // that says otherwise has a notice still to come (a watcher started meanwhile read the
        // tree), which aborts the holders or starts the session then.
        if (!told.sending()) return s;
        const AdapterState now = core->adapter();
        if (!now.sending() || now.path != told.path) return s;
        session = Session::Starting;
        adapter = told.path;
        discovering = false;
        s.kind = Send::Start;
    } else if (session == Session::On && (holders == 0 || !told.sending() || told.path != adapter)) {
        session = Session::Stopping;
        s.kind = Send::Stop;
    } else {
        return s;
    }
    stale = radioLost = false;
    s.on = adapter;
    s.at = ++epoch;
    return s;
}

std::vector<std::shared_ptr<BluezScanning::Watcher>> BluezScanning::Shared::dropHoldersLocked() {
    std::vector<std::shared_ptr<Watcher>> targets;
    for (const auto& w : watchers) {
        if (auto p = w.lock()) targets.push_back(std::move(p));
    }
    holders = 0;
    return targets;
}

void BluezScanning::Shared::abort(const std::vector<std::shared_ptr<Watcher>>& targets, const std::string& why) {
    int aborted = 0;
    for (const auto& w : targets) aborted += w->abort() ? 1 : 0;
    if (aborted > 0) core->log("Bluetooth: " + std::to_string(aborted) + " advertisement watcher(s) aborted: " + why);
}

void BluezScanning::Shared::send(const Send& s) {
    std::weak_ptr<Shared> weak = weak_from_this();
    if (s.kind == Send::Start) {
        // Every advertisement, each time it is heard, and only LE discovery.
        core->callAsync(
            s.on, kAdapterInterface, "SetDiscoveryFilter",
            [](sdbus::MethodCall& m) {
                m << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))},
                                                           {"DuplicateData", sdbus::Variant(true)}};
            },
            [weak, at = s.at](const CallError& e) {
                if (auto self = weak.lock()) self->filtered(at, e);
            });
    } else if (s.kind == Send::Stop) {
        core->callAsync(s.on, kAdapterInterface, "StopDiscovery", {}, [weak, at = s.at](const CallError&) {
            if (auto self = weak.lock()) self->stopped(at);
        });
    }
}

void BluezScanning::Shared::acquire() {
    Send s;
    {
        std::lock_guard lock(mutex);
        ++holders;
        s = settleLocked();
    }
    send(s);
}

void BluezScanning::Shared::release() {
    Send s;
    {
        std::lock_guard lock(mutex);
        if (holders > 0) --holders;
        s = settleLocked();
    }
    send(s);
}

void BluezScanning::Shared::filtered(std::uint64_t at, const CallError& e) {
    Send s;
    std::string on;
    {
        std::lock_guard lock(mutex);
        if (at != epoch || session != Session::Starting) return;
        if (stale || radioLost) {
            // The adapter or its radio went during the call: no session was made, and none is
            // asked of an adapter that came back under the same path before it is told.
            session = Session::Off;
            s = settleLocked();
        } else {
            on = adapter;
        }
    }
    if (on.empty()) {
        send(s);
        return;
    }
    // A BlueZ that cannot filter still discovers: the session goes on without it.
    if (!e.ok()) core->log("Bluetooth: SetDiscoveryFilter failed: " + e.text());
    std::weak_ptr<Shared> weak = weak_from_this();
    core->callAsync(on, kAdapterInterface, "StartDiscovery", {}, [weak, at](const CallError& e2) {
        if (auto self = weak.lock()) self->started(at, e2);
    });
}

void BluezScanning::Shared::started(std::uint64_t at, const CallError& e) {
    Send s;
    std::vector<std::shared_ptr<Watcher>> targets;
    std::string why;
    {
        std::lock_guard lock(mutex);
        if (at != epoch || session != Session::Starting) return;
        // A busy BlueZ may have made the session after the call stopped waiting, and InProgress
        // says this process holds one there: it is kept or given back as any other, or every
        // later StartDiscovery of this process would be answered InProgress. A session made after
        // the adapter went during the call was made by the adapter back under the same path (the
        // one removed answers before its removal is told), which the notices told already.
        const bool held = e.ok() || e.timedOut() || e.name == "org.bluez.Error.InProgress";
        if (held) {
            session = Session::On;
            if (told.path == adapter && told.discovering) discovering = true;
            if (e.timedOut()) {
                targets = dropHoldersLocked();
                why = "StartDiscovery failed: " + e.text();
            }
        } else {
            session = Session::Off;
            // Refused after the adapter or its radio went during the call: the watchers it held
            // were aborted then, and those started since wait for the adapter as it is now.
            if (!stale && !radioLost) {
                targets = dropHoldersLocked();
                why = "StartDiscovery failed: " + e.text();
            }
        }
        stale = radioLost = false;
        s = settleLocked();
    }
    abort(targets, why);
    send(s);
}

void BluezScanning::Shared::stopped(std::uint64_t at) {
    Send s;
    {
        std::lock_guard lock(mutex);
        if (at != epoch || session != Session::Stopping) return;
        // Whatever the answer, BlueZ no longer holds the session (or the adapter went with it).
        session = Session::Off;
        s = settleLocked();
    }
    send(s);
}

void BluezScanning::Shared::adapterRemoved(const std::string& path) {
    std::vector<std::shared_ptr<Watcher>> targets;
    Send s;
    {
        std::lock_guard lock(mutex);
        if (told.path == path) told = {};
        if (session == Session::Off || adapter != path) return;
        // BlueZ dropped the session with the adapter; an answer still to come speaks of an adapter
        // that is no more, even when one came back under the same path meanwhile.
        const bool served = (session == Session::Starting || session == Session::On) && !stale && !radioLost;
        if (session == Session::On) {
            session = Session::Off;
        } else {
            stale = true;
        }
        discovering = false;
        if (served) targets = dropHoldersLocked();
        s = settleLocked();
    }
    abort(targets, "the Bluetooth adapter went away");
    send(s);
}

void BluezScanning::Shared::adapterChanged(const AdapterState& now) {
    std::vector<std::shared_ptr<Watcher>> targets;
    std::string why;
    Send s;
    {
        std::lock_guard lock(mutex);
        told = now;
        const bool sessionHere = session != Session::Off && now.path == adapter;
        // The session serves its holders: started, or being started, on an adapter still there.
        const bool serves = (session == Session::Starting || session == Session::On) && !stale && !radioLost;
        if (holders > 0) {
            if (serves && (!now.sending() || now.path != adapter)) {
                // BlueZ drops the discovery sessions of an adapter whose radio goes off; one that
                // stays while another became the default is given back below.
                why = !now.present()          ? "the Bluetooth adapter went away"
                      : now.path != adapter ? "another Bluetooth adapter became the default"
                                            : "the Bluetooth radio went off";
            } else if (serves && session == Session::On && discovering && !now.discovering) {
                why = "discovery ended without this process stopping it";
            } else if (!serves && !now.sending() && !core->adapter().sending()) {
                // Waiting for a session, with no adapter that sends to wait for.
                why = now.present() ? "the Bluetooth radio went off" : "the Bluetooth adapter went away";
            }
            if (!why.empty()) targets = dropHoldersLocked();
        }
        if (sessionHere && !now.powered) {
            // BlueZ dropped the session with the radio (src/adapter.c, adapter_stop).
            if (session == Session::On) session = Session::Off;
            if (session == Session::Starting) radioLost = true;
            discovering = false;
        } else if (sessionHere && now.discovering && (session == Session::Starting || session == Session::On)) {
            discovering = true;
        }
        s = settleLocked();
    }
    abort(targets, why);
    send(s);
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

void BluezScanning::adapterRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
    // The adapter object itself went (its advertising manager alone going leaves discovery be).
    if (std::find(interfaces.begin(), interfaces.end(), kAdapterInterface) != interfaces.end()) shared_->adapterRemoved(path);
}

void BluezScanning::adapterChanged(const AdapterState& /*before*/, const AdapterState& now) { shared_->adapterChanged(now); }

void BluezScanning::objectChanged(const std::string& path, const std::string& interface, const Properties& changed,
                                  bool added, const Properties& record) {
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
    // The device as BlueZ told it with this change: the tree may hold the next advertisements
    // already, and each of them is an event of its own.
    BleAdvertisementReceived packet;
    if (!packetOf(record, packet)) return;
    for (const auto& w : shared_->living()) {
        shared_->core->dispatch([w, packet, upTo = w->lastHandler()] { w->deliver(packet, upTo); }, true);
    }
}

}  // namespace platform::bluez
