/*
 * Carries Bluetooth LE packets from simulated phones, or from broadcast(), to the PC's watchers.
 * Each packet goes through SimAirCore::send(), which asks the living watchers whether they hear it
 * now and posts one delivery per listener to the world; the watcher looks at its state again when
 * that delivery runs. Phones and watchers share the SimAirCore, while the core holds watchers only
 * weakly, so no ownership circle forms. The core's raw pointers to the world's parts are used
 * under its mutex, and the destructor of SimBleScanning clears them.
 */
#include "platform/sim_ble_scanning.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/sim_ble_advertising.h"
#include "platform/sim_bluetooth.h"
#include "platform/sim_gatt.h"
#include "platform/sim_world.h"
#include "SimSupport.h"

namespace platform {

const char* toString(BleWatcherStatus s) {
    switch (s) {
        case BleWatcherStatus::Created: return "Created";
        case BleWatcherStatus::Started: return "Started";
        case BleWatcherStatus::Stopping: return "Stopping";
        case BleWatcherStatus::Stopped: return "Stopped";
        case BleWatcherStatus::Aborted: return "Aborted";
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can warn
    // when a new one is not handled.
    return "?";
}

}  // namespace platform

namespace platform::sim {
namespace {

constexpr std::uint8_t kFlagsType = 0x01;
// The first two data bytes of such a section are the company id, low byte first; advertise() and
// manufacturerSection() must agree on that.
constexpr std::uint8_t kManufacturerType = 0xFF;

using Status = BleWatcherStatus;

// One watcher's state: Created until start(), then Started, or Aborted when no radio is on. stop()
// goes straight to Stopped without passing Stopping, and start() works again from there. mutex_
// guards status_ and mode_; the core is asked before mutex_ is taken, so the two locks are not
// nested here.
class SimWatcher final : public IBleAdvertisementWatcher, public std::enable_shared_from_this<SimWatcher> {
public:
    explicit SimWatcher(std::shared_ptr<SimAirCore> core) : core_(std::move(core)) {}

    CallResult setScanningMode(BleScanningMode mode) override;
    CallResult addReceived(ReceivedHandler handler, HandlerToken& token) override;
    CallResult removeReceived(HandlerToken token) override;
    CallResult start() override;
    CallResult stop() override;
    Status status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    // For the air.
    bool hears(const BleAdvertisementReceived& packet) const {
        std::lock_guard lock(mutex_);
        // A passive watcher never asks for scan responses, so it hears the other packet types but
        // not those.
        return status_ == Status::Started &&
               (packet.type != BleAdvertisementType::ScanResponse || mode_ == BleScanningMode::Active);
    }
    void abort() {
        std::lock_guard lock(mutex_);
        // A watcher that is Created or Stopped keeps its state when the radio goes.
        if (status_ == Status::Started) status_ = Status::Aborted;
    }
    int handlerCount() const { return handlers_.size(); }
    void deliver(const BleAdvertisementReceived& packet);

private:
    std::shared_ptr<SimAirCore> core_;
    mutable std::mutex mutex_;
    Status status_ = Status::Created;
    BleScanningMode mode_ = BleScanningMode::Passive;
    support::HandlerSet<BleAdvertisementReceived> handlers_;
};

using support::living;

}  // namespace

// What the watchers and the air phones share with their maker. The world's parts are cleared when
// the maker goes, so a watcher or phone kept longer neither posts nor asks them any more.
struct SimAirCore {
    // Guards the fields below. It stays held during calls into the world's parts, so the maker's
    // destructor cannot clear a pointer in the middle of one; hence this lock comes before a
    // part's own lock, and a part must not call in here while holding its own.
    mutable std::mutex mutex;
    SimWorld* world = nullptr;
    SimBluetooth* bluetooth = nullptr;
    SimGatt* gatt = nullptr;
    SimBleAdvertising* advertising = nullptr;
    support::Failures<BleScanningOperation> failures;
    int created = 0;
    std::vector<std::weak_ptr<SimWatcher>> watchers;

    // Gives the failure set for this operation, if there is one. Callers ask before touching their
    // state, so a call told to fail changes nothing.
    std::optional<CallResult> failureOf(BleScanningOperation op) const {
        std::lock_guard lock(mutex);
        return failures.of(op);
    }
    // Empty both when there is no radio and when the maker is gone; start() treats the two alike.
    std::optional<RadioState> radio() const {
        std::lock_guard lock(mutex);
        return bluetooth ? bluetooth->radioState() : std::nullopt;
    }
    // Returns strong references, so callers can walk the list and take a watcher's own mutex after
    // this one is released.
    std::vector<std::shared_ptr<SimWatcher>> watchersNow() const {
        std::lock_guard lock(mutex);
        return living(watchers);
    }
    // Hands the packet to every watcher that hears it now, on the world's thread.
    bool send(const BleAdvertisementReceived& packet) {
        // Counts listeners at the moment of sending. A true result does not promise that a handler
        // runs, since the watcher may stop before its delivery.
        int heard = 0;
        for (const auto& w : watchersNow()) {
            if (!w->hears(packet)) continue;
            ++heard;
            std::lock_guard lock(mutex);
            // The closure owns a reference to the watcher and a copy of the packet, so both last
            // until it has run, whatever the sender does.
            if (world) world->post([w, packet] { w->deliver(packet); });
        }
        return heard > 0;
    }
};

namespace {

CallResult SimWatcher::setScanningMode(BleScanningMode mode) {
    if (auto f = core_->failureOf(BleScanningOperation::SetScanningMode)) return *f;
    std::lock_guard lock(mutex_);
    // No call leads back to Created, so the mode stays fixed even after stop().
    if (status_ != Status::Created) return CallResult::failure(kErrorIllegalMethodCall, "the watcher already started");
    mode_ = mode;
    return CallResult::success();
}

CallResult SimWatcher::addReceived(ReceivedHandler handler, HandlerToken& token) {
    if (auto f = core_->failureOf(BleScanningOperation::AddReceived)) return *f;
    token = handlers_.add(std::move(handler));
    return CallResult::success();
}

CallResult SimWatcher::removeReceived(HandlerToken token) {
    // A delivery under way ends before the handler's owner may go (unless this is it).
    handlers_.remove(token);
    return CallResult::success();
}

CallResult SimWatcher::start() {
    if (auto f = core_->failureOf(BleScanningOperation::Start)) return *f;
    const auto radio = core_->radio();
    std::lock_guard lock(mutex_);
    // Starting a running watcher succeeds and changes nothing, whatever the radio's state read
    // above.
    if (status_ == Status::Started) return CallResult::success();
    // Without an adapter or with the radio off the stack aborts the watcher at once.
    status_ = (radio && *radio == RadioState::On) ? Status::Started : Status::Aborted;
    // An aborted start is still a successful call; the caller learns of it from status().
    return CallResult::success();
}

CallResult SimWatcher::stop() {
    if (auto f = core_->failureOf(BleScanningOperation::Stop)) return *f;
    std::lock_guard lock(mutex_);
    // A watcher that was never started stays Created, so its mode can still be set.
    if (status_ == Status::Started || status_ == Status::Aborted) status_ = Status::Stopped;
    return CallResult::success();
}

void SimWatcher::deliver(const BleAdvertisementReceived& packet) {
    {
        // A packet that was on its way when the watcher stopped is not heard.
        std::lock_guard lock(mutex_);
        if (status_ != Status::Started) return;
    }
    // mutex_ is free again here, so a handler may call status() or stop() on this watcher without
    // a deadlock.
    handlers_.deliver(packet);
}

}  // namespace

// ---- phones on the air ----

SimAirPhone::SimAirPhone(std::shared_ptr<SimAirCore> core, BluetoothAddress address)
    : core_(std::move(core)), address_(address) {}

BluetoothAddress SimAirPhone::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

// Changes the address under the phone's lock and tells the GATT side under the core's, never
// holding both. Packets already sent keep the old address, as each carries its own copy.
void SimAirPhone::rotateAddress(BluetoothAddress next) {
    BluetoothAddress previous;
    {
        std::lock_guard lock(mutex_);
        previous = address_;
        address_ = next;
    }
    std::lock_guard lock(core_->mutex);
    if (core_->gatt) core_->gatt->movePhone(previous, next);
}

void SimAirPhone::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

bool SimAirPhone::advertise(BleAdvertisementType type, std::vector<BleDataSection> sections, std::int16_t rssi) {
    BleAdvertisementReceived packet;
    {
        std::lock_guard lock(mutex_);
        // A silent phone sends nothing, which its caller sees as not heard.
        if (silent_) return false;
        packet.address = address_;
    }
    packet.type = type;
    packet.rssi = rssi;
    for (const auto& s : sections) {
        // A section too short for a company id gives no manufacturer entry, but it still travels
        // in packet.sections.
        if (s.dataType != kManufacturerType || s.data.size() < 2) continue;
        // Data 0x34 0x12 0xAA gives company id 0x1234 and payload 0xAA; exactly two bytes give an
        // empty payload.
        packet.manufacturerData.push_back(
            {static_cast<std::uint16_t>(s.data[0] | (s.data[1] << 8)), {s.data.begin() + 2, s.data.end()}});
    }
    // Moved only now, because the loop above still reads the sections.
    packet.sections = std::move(sections);
    return core_->send(packet);
}

namespace {
// Builds what advertise() takes apart: company id 0x1234 with payload 0xAA becomes 0x34 0x12 0xAA.
// The vector gets its full size first, so the copy has room.
BleDataSection manufacturerSection(std::uint16_t companyId, const std::vector<std::uint8_t>& payload) {
    BleDataSection s{kManufacturerType, std::vector<std::uint8_t>(payload.size() + 2)};
    s.data[0] = static_cast<std::uint8_t>(companyId & 0xFF);
    s.data[1] = static_cast<std::uint8_t>(companyId >> 8);
    std::copy(payload.begin(), payload.end(), s.data.begin() + 2);
    return s;
}
}  // namespace

bool SimAirPhone::advertiseManufacturer(std::uint16_t companyId, const std::vector<std::uint8_t>& payload,
                                        BleAdvertisementType type) {
    return advertise(type, {BleDataSection{kFlagsType, {0x06}}, manufacturerSection(companyId, payload)});
}

// Only a started watcher in Active mode makes this return true. Unlike advertiseManufacturer(), it
// sends no flags section.
bool SimAirPhone::scanResponse(std::uint16_t companyId, const std::vector<std::uint8_t>& payload) {
    return advertise(BleAdvertisementType::ScanResponse, {manufacturerSection(companyId, payload)});
}

// Finds the GATT phone at the present address or adds one. Search and addition share one lock, so
// two callers at once get the same phone; after the maker is gone the result is null.
std::shared_ptr<SimGattPhone> SimAirPhone::gatt() {
    const BluetoothAddress at = address();
    std::lock_guard lock(core_->mutex);
    if (!core_->gatt) return nullptr;
    if (auto existing = core_->gatt->phone(at)) return existing;
    return core_->gatt->addPhone(at);
}

std::vector<BleManufacturerData> SimAirPhone::hearsPc() const {
    std::lock_guard lock(core_->mutex);
    return core_->advertising ? core_->advertising->onAir() : std::vector<BleManufacturerData>{};
}

// ---- the PC's watchers ----

SimBleScanning::SimBleScanning(SimWorld& world, SimBluetooth& bluetooth, SimGatt& gatt, SimBleAdvertising& advertising)
    : core_(std::make_shared<SimAirCore>()) {
    // No lock is needed yet, as nobody else holds the core.
    core_->world = &world;
    core_->bluetooth = &bluetooth;
    core_->gatt = &gatt;
    core_->advertising = &advertising;
}

// Waits for a core call under way, then cuts the links. Phones and watchers kept longer still work
// on the shared core: start() then aborts, and gatt() gives null.
SimBleScanning::~SimBleScanning() {
    std::lock_guard lock(core_->mutex);
    core_->world = nullptr;
    core_->bluetooth = nullptr;
    core_->gatt = nullptr;
    core_->advertising = nullptr;
}

std::shared_ptr<IBleAdvertisementWatcher> SimBleScanning::createWatcher(CallResult& result) {
    if (auto f = core_->failureOf(BleScanningOperation::CreateWatcher)) {
        result = *f;
        return nullptr;
    }
    auto watcher = std::make_shared<SimWatcher>(core_);
    std::lock_guard lock(core_->mutex);
    // Only a weak reference is kept, so the watcher ends when its user lets go of it.
    support::remember(core_->watchers, watcher);
    // Counts successful creations and never goes down, even when watchers are gone.
    ++core_->created;
    result = CallResult::success();
    return watcher;
}

std::shared_ptr<SimAirPhone> SimBleScanning::addPhone(BluetoothAddress address) {
    return std::make_shared<SimAirPhone>(core_, address);
}

bool SimBleScanning::broadcast(const BleAdvertisementReceived& packet) { return core_->send(packet); }

void SimBleScanning::setFailure(BleScanningOperation op, std::uint32_t code, std::string message) {
    std::lock_guard lock(core_->mutex);
    core_->failures.set(op, code, std::move(message));
}

// SimBluetooth::changing() calls this when the radio stops sending. Packets already posted are
// then dropped in deliver(), and a watcher needs a new start() to hear again.
void SimBleScanning::abortWatchers() {
    for (const auto& w : core_->watchersNow()) w->abort();
}

int SimBleScanning::watchersCreated() const {
    std::lock_guard lock(core_->mutex);
    return core_->created;
}

int SimBleScanning::watchersRunning() const {
    int n = 0;
    for (const auto& w : core_->watchersNow()) n += w->status() == Status::Started ? 1 : 0;
    return n;
}

// Counts handlers on living watchers in any state, so one left on a stopped watcher still shows.
int SimBleScanning::receivedHandlers() const {
    int n = 0;
    for (const auto& w : core_->watchersNow()) n += w->handlerCount();
    return n;
}

}  // namespace platform::sim
