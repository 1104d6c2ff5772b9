/*
 * Simulates Bluetooth LE phones behind the GATT client interfaces. SimGatt maps addresses to
 * phones and hands out devices; a device yields services, a service yields characteristics, and
 * all of them forward to one shared SimGattPhone, which holds the scripted answers, the link state
 * and the recorded writes. Closing a handle only raises a flag that the handles made from it also
 * check. Calls wait on the caller's thread, while status changes and notifications are posted to
 * the world and look up the subscriptions again when they run. A phone's mutex is not held while
 * it sleeps or runs handlers.
 */
#include "platform/sim_gatt.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/sim_world.h"

namespace platform::sim {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Shared ownership is needed because a characteristic or a stored subscription can outlive the
// device or service whose close raises the flag.
Flag newFlag() { return std::make_shared<std::atomic<bool>>(false); }

CallResult closedError() { return CallResult::failure(kErrorObjectClosed, "The object has been closed."); }

// A handle on one characteristic of the shared phone. Closing the device or the service it came
// from makes its reads and writes return closedError without reaching the phone. The properties
// are those found at lookup and do not follow later changes on the phone.
class SimCharacteristic final : public IGattCharacteristic {
public:
    SimCharacteristic(std::shared_ptr<SimGattPhone> phone, Guid uuid, std::uint32_t properties, Flag deviceClosed,
                      Flag serviceClosed)
        : phone_(std::move(phone)),
          uuid_(uuid),
          properties_(properties),
          deviceClosed_(std::move(deviceClosed)),
          serviceClosed_(std::move(serviceClosed)) {}

    Guid uuid() const override { return uuid_; }
    std::uint32_t properties() const override { return properties_; }

    CallResult writeValue(const std::vector<std::uint8_t>& value, std::chrono::milliseconds timeout,
                          GattCommunicationStatus& status) override {
        if (closed()) return closedError();
        return phone_->writeValue(uuid_, value, timeout, status);
    }
    CallResult writeValueWithoutResponse(const std::vector<std::uint8_t>& value, std::chrono::milliseconds timeout,
                                         GattCommunicationStatus& status) override {
        if (closed()) return closedError();
        // The final false makes the phone ignore a scripted write status; the delay, the radio
        // check and a dropped link still count.
        return phone_->writeValue(uuid_, value, timeout, status, false);
    }
    CallResult readValue(std::chrono::milliseconds timeout, GattCommunicationStatus& status,
                         std::vector<std::uint8_t>& value) override {
        // Cleared here because the phone assigns only when a value was set. A characteristic
        // without one therefore reads as Success with no bytes, not with those of an earlier read.
        value.clear();
        if (closed()) return closedError();
        return phone_->readValue(uuid_, timeout, status, value);
    }
    CallResult writeClientConfiguration(GattClientConfiguration value, std::chrono::milliseconds timeout,
                                        GattCommunicationStatus& status) override {
        if (closed()) return closedError();
        return phone_->writeConfiguration(uuid_, value, timeout, status);
    }
    GattSubscription addValueChanged(std::function<void(std::vector<std::uint8_t>)> handler) override {
        SimGattPhone::Subscription s;
        s.characteristic = uuid_.bytes;
        s.onValue = std::move(handler);
        // Captures copies of the flags instead of this, since the subscription stays in the phone
        // after this handle is destroyed. The phone calls it with its mutex held, so it must not
        // call back into the phone; it reads only atomics. Subscribing after close still returns
        // an id, but the handler stays silent.
        s.live = [d = deviceClosed_, v = serviceClosed_] { return !d->load() && !v->load(); };
        return phone_->subscribe(std::move(s));
    }
    void removeValueChanged(GattSubscription subscription) override { phone_->unsubscribe(subscription); }

private:
    bool closed() const { return deviceClosed_->load() || serviceClosed_->load(); }

    const std::shared_ptr<SimGattPhone> phone_;
    const Guid uuid_;
    const std::uint32_t properties_;
    const Flag deviceClosed_;
    const Flag serviceClosed_;
};

class SimService final : public IGattService {
public:
    SimService(std::shared_ptr<SimGattPhone> phone, Guid uuid, Flag deviceClosed)
        : phone_(std::move(phone)), uuid_(uuid), deviceClosed_(std::move(deviceClosed)) {}

    Guid uuid() const override { return uuid_; }
    CallResult characteristicsForUuid(const Guid& characteristic, GattCacheMode mode,
                                      std::chrono::milliseconds timeout, GattCharacteristicsResult& out) override {
        out = {};
        if (deviceClosed_->load() || closed_->load()) return closedError();
        std::uint32_t properties = 0;
        const CallResult r = phone_->lookupCharacteristic(uuid_, characteristic, mode, timeout, out.status, properties);
        if (!r) return r;
        // The phone reports an absent characteristic as Success with properties 0, so both are
        // tested. The call then succeeds with an empty list.
        if (out.status == GattCommunicationStatus::Success && properties != 0) {
            out.characteristics.push_back(
                std::make_shared<SimCharacteristic>(phone_, characteristic, properties, deviceClosed_, closed_));
        }
        return r;
    }
    void close() override { closed_->store(true); }

private:
    const std::shared_ptr<SimGattPhone> phone_;
    const Guid uuid_;
    const Flag deviceClosed_;
    const Flag closed_ = newFlag();
};

class SimDevice final : public IBleDevice {
public:
    explicit SimDevice(std::shared_ptr<SimGattPhone> phone) : phone_(std::move(phone)) {}

    BluetoothAddress address() const override { return phone_->address(); }
    BleConnectionStatus connectionStatus() const override {
        // Closing leaves the phone's link as it is, but this handle reports Disconnected from then
        // on.
        return closed_->load() ? BleConnectionStatus::Disconnected : phone_->linkStatus();
    }
    GattSubscription addConnectionStatusChanged(std::function<void(BleConnectionStatus)> handler) override {
        SimGattPhone::Subscription s;
        s.onStatus = std::move(handler);
        // After close the handler is no longer picked for new events, though its entry stays in
        // the phone until it is removed.
        s.live = [d = closed_] { return !d->load(); };
        return phone_->subscribe(std::move(s));
    }
    void removeConnectionStatusChanged(GattSubscription subscription) override { phone_->unsubscribe(subscription); }
    CallResult servicesForUuid(const Guid& service, GattCacheMode mode, std::chrono::milliseconds timeout,
                               GattServicesResult& out) override {
        out = {};
        if (closed_->load()) return closedError();
        bool found = false;
        const CallResult r = phone_->lookupServices(service, mode, timeout, out.status, found);
        if (!r) return r;
        // The service shares this device's flag, and passes it on to its characteristics, so one
        // close here shuts the whole chain.
        if (found) out.services.push_back(std::make_shared<SimService>(phone_, service, closed_));
        return r;
    }
    void close() override { closed_->store(true); }

private:
    const std::shared_ptr<SimGattPhone> phone_;
    const Flag closed_ = newFlag();
};

}  // namespace

// ---- SimGattPhone ----

void SimGattPhone::addService(const Guid& service) {
    std::lock_guard lock(mutex_);
    // Creates an empty entry if there is none; a service already offered keeps its
    // characteristics.
    services_[service.bytes];
}

// The cache is left alone, so a Cached lookup still finds the service until a lookup that asks the
// phone misses it and erases the entry.
void SimGattPhone::removeService(const Guid& service) {
    std::lock_guard lock(mutex_);
    services_.erase(service.bytes);
}

// Creates the service if needed and replaces the properties on a repeated call. A characteristic
// already cached keeps its old properties for Cached lookups until the phone is asked again.
void SimGattPhone::addCharacteristic(const Guid& service, const Guid& characteristic, std::uint32_t properties) {
    std::lock_guard lock(mutex_);
    // 0 marks "no such characteristic" inside the simulation, so every offered one has a property.
    services_[service.bytes][characteristic.bytes] = properties == 0 ? gattprop::kRead : properties;
}

// Each lookup that gets an answer from a phone not dropped takes one status from the front. With
// Unreachable and Success queued, the first lookup reports Unreachable and the second Success;
// once the queue is empty, the answer is Success.
void SimGattPhone::queueServiceLookupStatuses(std::vector<GattCommunicationStatus> statuses) {
    std::lock_guard lock(mutex_);
    queuedLookups_.insert(queuedLookups_.end(), statuses.begin(), statuses.end());
}

// Stays in force for every lookup that asks the phone, until a successful CallResult is set here.
void SimGattPhone::failServiceLookups(CallResult error) {
    std::lock_guard lock(mutex_);
    lookupError_ = std::move(error);
}

void SimGattPhone::setCharacteristicLookupStatus(const Guid& characteristic, GattCommunicationStatus status) {
    std::lock_guard lock(mutex_);
    characteristicStatus_[characteristic.bytes] = status;
}

void SimGattPhone::setWriteStatus(const Guid& characteristic, GattCommunicationStatus status) {
    std::lock_guard lock(mutex_);
    writeStatus_[characteristic.bytes] = status;
}

void SimGattPhone::setValue(const Guid& characteristic, std::string_view value) {
    std::lock_guard lock(mutex_);
    values_[characteristic.bytes] = std::string(value);
}

void SimGattPhone::setConfigurationStatus(GattCommunicationStatus status) {
    std::lock_guard lock(mutex_);
    configurationStatus_ = status;
}

void SimGattPhone::setResponseDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void SimGattPhone::holdServiceLookups(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    // Wakes the lookups waiting in lookupServices so that they test hold_ again instead of
    // sleeping on to their deadline.
    changed_.notify_all();
}

// A lookup that finds no hold raises and lowers held_ under one lock, so only those really waiting
// are seen here.
int SimGattPhone::heldServiceLookups() const {
    std::lock_guard lock(mutex_);
    return held_;
}

// Cached hits and lookups stopped by radioError are not counted; lookups that later time out or
// fail are.
int SimGattPhone::serviceLookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

std::vector<std::string> SimGattPhone::writes(const Guid& characteristic) const {
    std::lock_guard lock(mutex_);
    const auto it = writes_.find(characteristic.bytes);
    return it == writes_.end() ? std::vector<std::string>{} : it->second;
}

// Counts all writes recorded so far, not just those after the call: if two are already there,
// waiting for 2 returns at once. writeValue signals after each one it records.
bool SimGattPhone::waitForWrites(const Guid& characteristic, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto it = writes_.find(characteristic.bytes);
        return it != writes_.end() && it->second.size() >= count;
    });
}

GattClientConfiguration SimGattPhone::configuration(const Guid& characteristic) const {
    std::lock_guard lock(mutex_);
    const auto it = configuration_.find(characteristic.bytes);
    return it == configuration_.end() ? GattClientConfiguration::None : it->second;
}

BleConnectionStatus SimGattPhone::linkStatus() const {
    std::lock_guard lock(mutex_);
    return link_;
}

// Needs a connected link and a configuration other than None, which the client must write again
// after linkDown has cleared it. The result tells whether a live handler matched at the time of
// the call; the posted task chooses again, so true does not promise that a handler runs.
bool SimGattPhone::notify(const Guid& characteristic, std::string_view value) {
    std::vector<std::function<void(std::vector<std::uint8_t>)>> handlers;
    {
        std::lock_guard lock(mutex_);
        const auto cfg = configuration_.find(characteristic.bytes);
        if (dropped_ || link_ != BleConnectionStatus::Connected || cfg == configuration_.end() ||
            cfg->second == GattClientConfiguration::None) {
            return false;
        }
        for (const auto& [id, s] : subscriptions_) {
            if (s.onValue && s.characteristic == characteristic.bytes && (!s.live || s.live())) handlers.push_back(s.onValue);
        }
    }
    // Copied because the caller's view may be gone by the time the task runs.
    std::vector<std::uint8_t> bytes(value.begin(), value.end());
    // Keeps the phone alive until the task has run. This works only for a phone owned by a
    // shared_ptr, as addPhone creates it.
    auto self = shared_from_this();
    world_.post([self, bytes, characteristic] {
        // Subscriptions removed or closed meanwhile hear nothing.
        std::vector<std::function<void(std::vector<std::uint8_t>)>> live;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& [id, s] : self->subscriptions_) {
                if (s.onValue && s.characteristic == characteristic.bytes && (!s.live || s.live())) live.push_back(s.onValue);
            }
        }
        // Called with the mutex released, so a handler can subscribe, unsubscribe or write without
        // blocking on a lock its own thread holds.
        for (auto& h : live) h(bytes);
    });
    return !handlers.empty();
}

void SimGattPhone::dropLink() { linkDown(true); }

void SimGattPhone::radioLost() { linkDown(false); }

void SimGattPhone::leave() {
    {
        std::lock_guard lock(mutex_);
        // Set before the link goes down, so a client that reacts to Disconnected with a new call
        // already meets a phone that does not answer.
        gone_ = true;
    }
    linkDown(false);
}

// A permanent drop sets dropped_, after which reads, writes and characteristic lookups that get
// past the delay report Unreachable. Otherwise the next successful service lookup brings the link
// up again.
void SimGattPhone::linkDown(bool permanent) {
    {
        std::lock_guard lock(mutex_);
        if (permanent) dropped_ = true;
        configuration_.clear();
        // A link already down posts nothing more: radioLost followed by leave gives one
        // Disconnected event, not two. The configurations are cleared in either case.
        if (link_ == BleConnectionStatus::Disconnected) return;
        link_ = BleConnectionStatus::Disconnected;
    }
    // Posted after the lock is released, because the posted task takes the same mutex.
    postStatus(BleConnectionStatus::Disconnected);
}

// Checked before any delay, so a blocked radio fails at once instead of using up the time-out.
// Cached hits return before this check and still succeed.
std::optional<CallResult> SimGattPhone::radioError() const {
    if (!world_.bluetooth().radioBlocks()) return std::nullopt;
    return CallResult::failure(kErrorDeviceNotConnected, "The device is not connected.");
}

void SimGattPhone::postStatus(BleConnectionStatus status) {
    auto self = shared_from_this();
    world_.post([self, status] {
        std::vector<std::function<void(BleConnectionStatus)>> live;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& [id, s] : self->subscriptions_) {
                if (s.onStatus && (!s.live || s.live())) live.push_back(s.onStatus);
            }
        }
        for (auto& h : live) h(status);
    });
}

// Returns whether the phone answers within the time-out, sleeping for the shorter of the two. With
// a time-out of 500 ms, a delay of 200 sleeps 200 and returns true; a delay of 800 sleeps 500 and
// returns false. For a phone that is gone the delay becomes 501, which also ends in false after
// 500.
bool SimGattPhone::answerDelay(std::chrono::milliseconds timeout) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        // A phone out of reach never answers: the caller waits out its time-out.
        delay = gone_ ? timeout + std::chrono::milliseconds(1) : delay_;
    }
    // Limited after the gone_ case is worked out, so that delay stays above the shortened time-out
    // too.
    timeout = std::min<std::chrono::milliseconds>(timeout, kLongestWait);
    if (delay <= std::chrono::milliseconds(0)) return true;
    // Sleeps without the mutex, so the phone can be dropped or rescripted meanwhile. That is why
    // callers lock and test dropped_ only afterwards.
    std::this_thread::sleep_for(std::min(delay, timeout));
    return delay <= timeout;
}

// Works in stages: the cache, the radio, the hold, a scripted error, the delay and finally the
// answer. The mutex is released between stages, so the answer reflects the phone's state at the
// end of the wait.
CallResult SimGattPhone::lookupServices(const Guid& service, GattCacheMode mode, std::chrono::milliseconds timeout,
                                        GattCommunicationStatus& status, bool& found) {
    found = false;
    // Set first so that each failing return below leaves Unreachable behind.
    status = GattCommunicationStatus::Unreachable;
    // A hit needs neither radio nor link and does not bring the link up. A miss goes on to ask the
    // phone.
    if (mode == GattCacheMode::Cached) {
        std::lock_guard lock(mutex_);
        if (cache_.count(service.bytes)) {
            status = GattCommunicationStatus::Success;
            found = true;
            return CallResult::success();
        }
    }
    if (auto e = radioError()) return *e;
    timeout = std::min<std::chrono::milliseconds>(timeout, kLongestWait);
    // One deadline covers both the hold and the delay. With a time-out of 1000 ms and 400 spent
    // held, about 600 are left, so a delay of 700 times out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool cameUp = false;
    {
        std::unique_lock lock(mutex_);
        ++lookups_;
        ++held_;
        const bool released = changed_.wait_until(lock, deadline, [&] { return !hold_; });
        --held_;
        if (!released) return CallResult::failure(kErrorGattTimeout, "This operation returned because the timeout period expired.");
        // Tested after the hold, so an error set while a lookup is held still applies to it. It
        // returns without the answer delay.
        if (!lookupError_.ok()) return lookupError_;
    }
    if (!answerDelay(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        return CallResult::failure(kErrorGattTimeout, "This operation returned because the timeout period expired.");
    }
    {
        std::lock_guard lock(mutex_);
        status = GattCommunicationStatus::Success;
        // Tested before the queue, so a dropped phone uses up no queued status.
        if (dropped_) {
            status = GattCommunicationStatus::Unreachable;
        } else if (!queuedLookups_.empty()) {
            status = queuedLookups_.front();
            queuedLookups_.erase(queuedLookups_.begin());
        }
        if (status == GattCommunicationStatus::Success) {
            found = services_.count(service.bytes) > 0;
            if (found) {
                // Marks the service as known but keeps characteristics cached earlier;
                // lookupCharacteristic fills them in.
                cache_[service.bytes];
            } else {
                cache_.erase(service.bytes);
            }
            // A Success answer connects the link even if the service was not found. cameUp carries
            // the change out of the lock, so Connected is posted once per change and not per
            // lookup.
            if (link_ != BleConnectionStatus::Connected) {
                link_ = BleConnectionStatus::Connected;
                cameUp = true;
            }
        }
    }
    if (cameUp) postStatus(BleConnectionStatus::Connected);
    return CallResult::success();
}

CallResult SimGattPhone::lookupCharacteristic(const Guid& service, const Guid& characteristic, GattCacheMode mode,
                                              std::chrono::milliseconds timeout, GattCommunicationStatus& status,
                                              std::uint32_t& properties) {
    properties = 0;
    if (mode == GattCacheMode::Cached) {
        std::lock_guard lock(mutex_);
        const auto svc = cache_.find(service.bytes);
        // A cached service that lacks this characteristic is no final answer: the code falls
        // through and asks the phone.
        if (svc != cache_.end()) {
            if (const auto ch = svc->second.find(characteristic.bytes); ch != svc->second.end()) {
                status = GattCommunicationStatus::Success;
                properties = ch->second;
                return CallResult::success();
            }
        }
    }
    if (auto e = radioError()) return *e;
    if (!answerDelay(timeout)) {
        status = GattCommunicationStatus::Unreachable;
        return CallResult::failure(kErrorGattTimeout, "This operation returned because the timeout period expired.");
    }
    std::lock_guard lock(mutex_);
    // The CallResult tells whether the call completed, the status what came of it. A dropped link
    // is therefore a successful call with Unreachable, while a time-out is a failed call.
    if (dropped_) {
        status = GattCommunicationStatus::Unreachable;
        return CallResult::success();
    }
    const auto scripted = characteristicStatus_.find(characteristic.bytes);
    status = scripted == characteristicStatus_.end() ? GattCommunicationStatus::Success : scripted->second;
    if (status != GattCommunicationStatus::Success) return CallResult::success();
    const auto svc = services_.find(service.bytes);
    // A missing service or characteristic leaves Success with properties 0, which the service
    // handle turns into an empty list.
    if (svc == services_.end()) return CallResult::success();
    const auto ch = svc->second.find(characteristic.bytes);
    if (ch != svc->second.end()) {
        properties = ch->second;
        // Also creates the service's cache entry if there was none, so a later Cached service
        // lookup finds it.
        cache_[service.bytes][characteristic.bytes] = properties;
    }
    return CallResult::success();
}

CallResult SimGattPhone::writeValue(const Guid& characteristic, const std::vector<std::uint8_t>& value,
                                    std::chrono::milliseconds timeout, GattCommunicationStatus& status,
                                    bool withResponse) {
    if (auto e = radioError()) return *e;
    if (!answerDelay(timeout)) {
        status = GattCommunicationStatus::Unreachable;
        return CallResult::failure(kErrorGattTimeout, "This operation returned because the timeout period expired.");
    }
    std::lock_guard lock(mutex_);
    if (dropped_) {
        status = GattCommunicationStatus::Unreachable;
        return CallResult::success();
    }
    const auto scripted = writeStatus_.find(characteristic.bytes);
    // A write command gets no answer of the phone's: it was sent.
    status = scripted == writeStatus_.end() || !withResponse ? GattCommunicationStatus::Success : scripted->second;
    // Only accepted writes are recorded, so a refused one never shows in writes() or wakes
    // waitForWrites.
    if (status == GattCommunicationStatus::Success) {
        // The bytes are kept as a string, one char each: 0x68 0x69 is recorded as "hi".
        writes_[characteristic.bytes].emplace_back(value.begin(), value.end());
        changed_.notify_all();
    }
    return CallResult::success();
}

CallResult SimGattPhone::readValue(const Guid& characteristic, std::chrono::milliseconds timeout,
                                   GattCommunicationStatus& status, std::vector<std::uint8_t>& value) {
    if (auto e = radioError()) return *e;
    if (!answerDelay(timeout)) {
        status = GattCommunicationStatus::Unreachable;
        return CallResult::failure(kErrorGattTimeout, "This operation returned because the timeout period expired.");
    }
    std::lock_guard lock(mutex_);
    if (dropped_) {
        status = GattCommunicationStatus::Unreachable;
        return CallResult::success();
    }
    status = GattCommunicationStatus::Success;
    const auto it = values_.find(characteristic.bytes);
    if (it != values_.end()) value.assign(it->second.begin(), it->second.end());
    return CallResult::success();
}

CallResult SimGattPhone::writeConfiguration(const Guid& characteristic, GattClientConfiguration value,
                                            std::chrono::milliseconds timeout, GattCommunicationStatus& status) {
    if (auto e = radioError()) return *e;
    if (!answerDelay(timeout)) {
        status = GattCommunicationStatus::Unreachable;
        return CallResult::failure(kErrorGattTimeout, "This operation returned because the timeout period expired.");
    }
    std::lock_guard lock(mutex_);
    status = dropped_ ? GattCommunicationStatus::Unreachable : configurationStatus_;
    // notify relies on this entry, so a refused configuration leaves the earlier one in force.
    // Writing None stores an entry too, which notify treats like a missing one.
    if (status == GattCommunicationStatus::Success) configuration_[characteristic.bytes] = value;
    return CallResult::success();
}

GattSubscription SimGattPhone::subscribe(Subscription s) {
    std::lock_guard lock(mutex_);
    const GattSubscription id = nextSubscription_++;
    subscriptions_.emplace(id, std::move(s));
    return id;
}

// An unknown id is ignored. A posted task that has already copied its handlers still calls them,
// so a handler can run shortly after this returns.
void SimGattPhone::unsubscribe(GattSubscription id) {
    std::lock_guard lock(mutex_);
    subscriptions_.erase(id);
}

// ---- SimGatt ----

std::shared_ptr<SimGattPhone> SimGatt::addPhone(BluetoothAddress address) {
    auto phone = std::make_shared<SimGattPhone>(world_, address);
    std::lock_guard lock(mutex_);
    // Replaces a phone already at this address; devices opened on the old one keep using it.
    phones_[address] = phone;
    return phone;
}

std::shared_ptr<SimGattPhone> SimGatt::phone(BluetoothAddress address) const {
    std::lock_guard lock(mutex_);
    const auto it = phones_.find(address);
    return it == phones_.end() ? nullptr : it->second;
}

// Only the map key changes: devices already opened hold the phone itself and stay attached. A
// phone already at the new address is replaced, and an unknown old address does nothing.
void SimGatt::movePhone(BluetoothAddress from, BluetoothAddress to) {
    std::lock_guard lock(mutex_);
    const auto it = phones_.find(from);
    if (it == phones_.end() || from == to) return;
    auto moved = it->second;
    phones_.erase(it);
    phones_[to] = std::move(moved);
}

void SimGatt::removePhone(BluetoothAddress address) {
    std::shared_ptr<SimGattPhone> gone;
    {
        std::lock_guard lock(mutex_);
        const auto it = phones_.find(address);
        if (it == phones_.end()) return;
        gone = std::move(it->second);
        phones_.erase(it);
    }
    // Called without the map's mutex. Opened devices may still share the phone, and their calls
    // now run into time-outs.
    gone->leave();
}

void SimGatt::radioLost() {
    std::vector<std::shared_ptr<SimGattPhone>> all;
    {
        std::lock_guard lock(mutex_);
        // Copying the pointers keeps the phones alive and lets the map's mutex go before each
        // phone locks its own.
        for (const auto& [address, phone] : phones_) all.push_back(phone);
    }
    for (const auto& phone : all) phone->radioLost();
}

void SimGatt::failDeviceLookups(CallResult error) {
    std::lock_guard lock(mutex_);
    deviceError_ = std::move(error);
}

// An unknown address is no error: the call succeeds with out empty, so callers must test the
// pointer as well as the result.
CallResult SimGatt::deviceFromAddress(BluetoothAddress address, std::chrono::milliseconds /*timeout*/,
                                      std::shared_ptr<IBleDevice>& out) {
    out.reset();
    if (world_.bluetooth().radioBlocks()) return CallResult::failure(kErrorDeviceNotConnected, "The device is not connected.");
    std::lock_guard lock(mutex_);
    if (!deviceError_.ok()) return deviceError_;
    const auto it = phones_.find(address);
    // Every call makes a new handle with its own closed flag, so closing one leaves others on the
    // same phone open.
    if (it != phones_.end()) out = std::make_shared<SimDevice>(it->second);
    return CallResult::success();
}

}  // namespace platform::sim
