#include "BluezAdvertising.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include <sdbus-c++/sdbus-c++.h>

#include "HandlerSet.h"
#include "platform/portable_device.h"
#include "platform/sim_ble_advertising.h"

namespace platform::bluez {
namespace {


using Status = BleAdvertisementPublisherStatus;
using Error = BleAdvertisementError;

// The publisher's error for BlueZ's refusal of an advertisement. BlueZ answers a full controller
// with NotPermitted "Maximum advertisements reached" (src/advertising.c, register_advertisement):
// that is a resource in use, not a policy.
Error advertisementErrorOf(const CallError& e) {
    if (e.message.find("Maximum advertisements") != std::string::npos || e.name == "org.bluez.Error.AlreadyExists")
        return Error::ResourceInUse;
    if (e.name == "org.bluez.Error.NotPermitted" || e.name == "org.bluez.Error.NotAuthorized" ||
        e.name == "org.freedesktop.DBus.Error.AccessDenied")
        return Error::DisabledByPolicy;
    if (e.name == "org.bluez.Error.NotReady") return Error::RadioNotAvailable;
    if (e.name == "org.bluez.Error.NotSupported" || e.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        e.name == "org.freedesktop.DBus.Error.UnknownInterface" || e.name == "org.freedesktop.DBus.Error.UnknownObject")
        return Error::NotSupported;
    return Error::OtherError;
}

}  // namespace

// One advertisement object of the pool: its path, its owner, and where BlueZ holds it. A slot
// goes back to the pool only once BlueZ gave the registration up, so a path is never registered
// twice at once.
struct BluezAdvertising::Shared : std::enable_shared_from_this<Shared> {
    enum class State { Idle, Registering, Registered, Unregistering };
    struct Slot {
        std::string path;
        bool exported = false;
        bool owned = false;
        std::uint64_t ownerId = 0;
        std::weak_ptr<Publisher> owner;
        State state = State::Idle;
        std::string adapter;  // where it is registered, or being (un)registered
        std::string wantOn;   // the adapter it should be registered with; empty: none
        bool stale = false;      // the adapter of the call under way went meanwhile
        bool radioLost = false;  // the radio of the call under way went off meanwhile
    };
    // What settle() asks to be sent once the lock is released.
    struct Action {
        enum { None, Register, Unregister } kind = None;
        std::size_t slot = 0;
        std::string adapter;
        std::string path;
    };

    explicit Shared(std::shared_ptr<BluezCore> c) : core(std::move(c)) {}

    std::shared_ptr<BluezCore> core;
    std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<std::weak_ptr<Publisher>> publishers;
    std::uint64_t nextId = 1;
    std::string held;  // the adapter whose advertisements are kept off (its radio goes off)
    std::condition_variable settled;  // a registration or unregistration was answered
    // The default adapter as the notices told it so far, in their order. BlueZ's object tree may
    // be ahead of them (an adapter removed and back already): what answers and Release mean is
    // judged by what was told before them, never by the tree.
    AdapterState told;

    // Registers (adapter not empty) or unregisters the advertisement of the publisher with this
    // id; false when no object is free for it. Never called under a lock of the publisher's.
    bool want(std::uint64_t id, const std::weak_ptr<Publisher>& owner, const std::string& adapter);
    // The publisher gives its object back (stopped or gone).
    void release(std::uint64_t id);
    // The adapter went: BlueZ dropped what it held there.
    void adapterGone(const std::string& adapter);
    // The adapter's radio went off (or it stopped offering advertisements): a refusal of a
    // registration under way there is a wait.
    void radioGone(const std::string& adapter);
    AdapterState toldAdapter() {
        std::lock_guard lock(mutex);
        return told;
    }
    // The adapter a notice told can advertise, and the tree still says so: a tree ahead of the
    // notices that says otherwise has a notice still to come that would take the registration off
    // again (a publisher started meanwhile read the tree, not the notices before it). Never a
    // judge of an answer, only of whether to send one more registration.
    bool mayGoOnAir(const AdapterState& adapter) const {
        if (!adapter.canAdvertise()) return false;
        const AdapterState now = core->adapter();
        return now.canAdvertise() && now.path == adapter.path;
    }
    // Takes every advertisement off the adapter before its radio is switched off (BlueZ 5.66
    // aborts when a powered-down adapter holds one) and keeps them off until resume(); waits for
    // BlueZ's answers until deadline.
    void holdOff(const std::string& adapter, std::chrono::steady_clock::time_point deadline);
    void resume();
    std::map<std::uint16_t, sdbus::Variant> manufacturerData(std::size_t slot);
    void releasedByBluez(std::size_t slot);

private:
    Action settle(std::size_t i);
    void run(const Action& action);
    void answered(std::size_t i, bool registering, const CallError& e);
    bool exportSlot(std::size_t i);
};

class BluezAdvertising::Publisher final : public IBleAdvertisementPublisher,
                                           public std::enable_shared_from_this<Publisher> {
public:
    Publisher(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    ~Publisher() override { shared_->release(id_); }

    CallResult addManufacturerData(const BleManufacturerData& item) override {
        std::lock_guard lock(mutex_);
        if (status_ != Status::Created) {
            return CallResult::failure(kErrorIllegalMethodCall, "the advertisement cannot change after the start");
        }
        items_.push_back(item);
        return CallResult::success();
    }
    CallResult addStatusChanged(StatusHandler handler, HandlerToken& token) override {
        token = handlers_.add(std::move(handler));
        return CallResult::success();
    }
    CallResult removeStatusChanged(HandlerToken token) override {
        handlers_.remove(token);
        return CallResult::success();
    }

    CallResult start() override {
        const AdapterState adapter = shared_->core->adapter();
        bool started = false;
        {
            std::lock_guard lock(mutex_);
            if (running_) return CallResult::success();
            if (sim::SimBleAdvertising::advertisementBytes(items_) > sim::SimBleAdvertising::kLegacyAdvertisementBytes) {
                return CallResult::failure(kErrorInvalidArgument, "The advertisement does not fit in an advertising packet.");
            }
            if (!adapter.present()) {
                changeLocked(Status::Aborted, Error::RadioNotAvailable);
            } else if (!adapter.hasRole("peripheral")) {
                // A controller without LE: BlueZ never offers it an advertising manager.
                changeLocked(Status::Aborted, Error::NotSupported);
            } else {
                running_ = true;
                started = true;
            }
        }
        if (started) {
            // Read again now that it runs: a change of the radio told between the first reading
            // and here found it not running and passed it by, and no later notice may come.
            const AdapterState now = shared_->core->adapter();
            if (now.canAdvertise()) {
                putOnAir(now.path);
            } else {
                // Off, or its advertising manager not there yet (BlueZ adds it after the adapter):
                // the radio's notice puts it on the air.
                std::lock_guard lock(mutex_);
                if (running_ && status_ == Status::Created) changeLocked(Status::Waiting, Error::RadioNotAvailable);
            }
        }
        deliverSoon();
        return CallResult::success();
    }

    CallResult stop() override {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            if (status_ == Status::Started || status_ == Status::Waiting) {
                changeLocked(Status::Stopping, Error::Success);
                changeLocked(Status::Stopped, Error::Success);
            }
        }
        giveSlotBack();
        deliverSoon();
        return CallResult::success();
    }

    Status status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    // ---- for the pool and the radio (event thread unless said otherwise) ----
    std::vector<BleManufacturerData> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // BlueZ answered the registration. wait: it was refused after the radio went off during the
    // call (BlueZ refuses what the powered-down controller rejects): it waits, and is registered
    // again as soon as the radio is back, which it may be already.
    void registered(const CallError& e, bool wait) {
        bool failed = false;
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            if (e.ok()) {
                if (status_ != Status::Started) changeLocked(Status::Started, Error::Success);
            } else if (wait) {
                if (status_ != Status::Waiting) changeLocked(Status::Waiting, Error::RadioNotAvailable);
            } else {
                running_ = false;
                failed = true;
                changeLocked(Status::Aborted, advertisementErrorOf(e));
            }
        }
        if (failed) {
            giveSlotBack();
        } else if (!e.ok()) {
            if (const AdapterState adapter = shared_->toldAdapter(); shared_->mayGoOnAir(adapter)) putOnAir(adapter.path);
        }
        deliverSoon();
    }
    // BlueZ gave the advertisement up by itself (Release). It does so only when the adapter is
    // removed (or bluetoothd ends), since this advertisement sets no Timeout (src/advertising.c:
    // client_release from manager_destroy and client_timeout), after it removed the adapter's
    // advertising manager: the advertisement waits and is registered again wherever an adapter
    // can take it, by what was told before the Release (the tree may hold the adapter that came
    // back already, which is told after it).
    void released() {
        const AdapterState adapter = shared_->toldAdapter();
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            if (status_ == Status::Started) changeLocked(Status::Waiting, Error::RadioNotAvailable);
        }
        if (shared_->mayGoOnAir(adapter)) putOnAir(adapter.path);
        deliverSoon();
    }
    // The default adapter changed. It goes on the air once the adapter can advertise, whatever
    // order BlueZ announced its object, its advertising manager and its radio in.
    void radioChanged(const AdapterState& before, const AdapterState& now) {
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            // Started, or started and not yet answered: it waits for the radio.
            if (!now.canAdvertise() && (status_ == Status::Started || status_ == Status::Created))
                changeLocked(Status::Waiting, Error::RadioNotAvailable);
        }
        if (now.canAdvertise() && (!before.canAdvertise() || before.path != now.path)) {
            if (shared_->mayGoOnAir(now)) putOnAir(now.path);
        } else if (!now.canAdvertise() && before.canAdvertise()) {
            shared_->want(id_, weak_from_this(), {});
        }
        deliverSoon();
    }

private:
    // Caller holds mutex_. The change is told on the delivery thread, in order.
    void changeLocked(Status status, Error error) {
        status_ = status;
        reports_.push_back({status, error, handlers_.lastToken()});
    }
    void putOnAir(const std::string& adapter) {
        const bool ok = shared_->want(id_, weak_from_this(), adapter);
        std::lock_guard lock(mutex_);
        if (!ok && running_) {
            running_ = false;
            changeLocked(Status::Aborted, Error::ResourceInUse);
        }
    }
    void giveSlotBack() { shared_->release(id_); }
    void deliverSoon() {
        shared_->core->dispatch([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->deliver();
        });
    }
    void deliver() {
        while (true) {
            Report report;
            {
                std::lock_guard lock(mutex_);
                if (reports_.empty()) return;
                report = reports_.front();
                reports_.pop_front();
            }
            handlers_.deliverTo(report.upTo, report.status, report.error);
        }
    }

    const std::shared_ptr<Shared> shared_;
    mutable std::mutex mutex_;
    Status status_ = Status::Created;
    bool running_ = false;  // started by its owner, not stopped or aborted since
    const std::uint64_t id_;  // names it in the pool
    std::vector<BleManufacturerData> items_;
    struct Report {
        Status status;
        Error error;
        std::uint64_t upTo;  // the handlers there when it happened
    };
    std::deque<Report> reports_;
    HandlerSet<Status, Error> handlers_;
};

// ---- the pool ----

bool BluezAdvertising::Shared::want(std::uint64_t id, const std::weak_ptr<Publisher>& owner,
                                    const std::string& adapter) {
    std::size_t i = 0;
    bool found = false;
    bool exportIt = false;
    {
        std::lock_guard lock(mutex);
        for (std::size_t k = 0; k < slots.size(); ++k) {
            if (slots[k].owned && slots[k].ownerId == id) {
                i = k;
                found = true;
                break;
            }
        }
        if (!found) {
            if (adapter.empty()) return true;
            for (std::size_t k = 0; k < slots.size(); ++k) {
                if (!slots[k].owned && slots[k].state == State::Idle) {
                    i = k;
                    found = true;
                    break;
                }
            }
            if (!found) {
                if (slots.size() >= kMaxAdvertisements) return false;
                Slot slot;
                slot.path = std::string(kOwnObjectRoot) + "/advertisement" + std::to_string(slots.size());
                slots.push_back(std::move(slot));
                i = slots.size() - 1;
            }
            slots[i].owned = true;
            slots[i].ownerId = id;
            slots[i].owner = owner;
            slots[i].wantOn.clear();
        }
        exportIt = !slots[i].exported;
    }
    if (exportIt) {
        // Exported outside the lock (see BluezCore); a slot is registered only once exported.
        const bool ok = exportSlot(i);
        std::lock_guard lock(mutex);
        slots[i].exported = ok;
        if (!ok) {
            slots[i].owned = false;
            slots[i].owner.reset();
            return false;
        }
    }
    Action action;
    {
        std::lock_guard lock(mutex);
        if (!slots[i].owned || slots[i].ownerId != id) return adapter.empty();
        slots[i].wantOn = adapter;
        action = settle(i);
    }
    run(action);
    return true;
}

void BluezAdvertising::Shared::release(std::uint64_t id) {
    Action action;
    {
        std::lock_guard lock(mutex);
        std::size_t i = 0;
        for (; i < slots.size(); ++i) {
            if (slots[i].owned && slots[i].ownerId == id) break;
        }
        if (i == slots.size()) return;
        slots[i].wantOn.clear();
        slots[i].owned = false;
        action = settle(i);
    }
    run(action);
}

void BluezAdvertising::Shared::adapterGone(const std::string& adapter) {
    std::vector<Action> actions;
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.wantOn == adapter) slot.wantOn.clear();
            // Its answer will speak of an adapter that is no more (an adapter coming back under the
            // same path is another one, holding nothing yet).
            if ((slot.state == State::Registering || slot.state == State::Unregistering) && slot.adapter == adapter)
                slot.stale = true;
            if (slot.state == State::Registered && slot.adapter == adapter) {
                slot.state = State::Idle;
                actions.push_back(settle(i));
            }
        }
    }
    for (const auto& a : actions) run(a);
}

void BluezAdvertising::Shared::radioGone(const std::string& adapter) {
    std::lock_guard lock(mutex);
    for (auto& slot : slots) {
        if (slot.state == State::Registering && slot.adapter == adapter) slot.radioLost = true;
    }
}

void BluezAdvertising::Shared::holdOff(const std::string& adapter, std::chrono::steady_clock::time_point deadline) {
    std::vector<Action> actions;
    {
        std::lock_guard lock(mutex);
        held = adapter;
        for (std::size_t i = 0; i < slots.size(); ++i) actions.push_back(settle(i));
    }
    for (const auto& a : actions) run(a);
    std::unique_lock lock(mutex);
    settled.wait_until(lock, deadline, [&] {
        return std::none_of(slots.begin(), slots.end(),
                            [&](const Slot& s) { return s.state != State::Idle && s.adapter == adapter; });
    });
}

void BluezAdvertising::Shared::resume() {
    // Registered again only while the radio sends (a radio that went off brings them back when it
    // comes on).
    const bool sending = core->adapter().canAdvertise();
    std::vector<Action> actions;
    {
        std::lock_guard lock(mutex);
        held.clear();
        for (std::size_t i = 0; sending && i < slots.size(); ++i) actions.push_back(settle(i));
    }
    for (const auto& a : actions) run(a);
}

BluezAdvertising::Shared::Action BluezAdvertising::Shared::settle(std::size_t i) {
    Slot& slot = slots[i];
    Action action;
    action.slot = i;
    action.path = slot.path;
    switch (slot.state) {
        case State::Idle:
            if (!slot.wantOn.empty() && slot.exported && slot.wantOn != held) {
                slot.state = State::Registering;
                slot.adapter = slot.wantOn;
                slot.stale = slot.radioLost = false;
                action.kind = Action::Register;
                action.adapter = slot.adapter;
            } else if (!slot.owned) {
                slot.owner.reset();
            }
            break;
        case State::Registered:
            if (slot.wantOn != slot.adapter || slot.adapter == held) {
                slot.state = State::Unregistering;
                slot.stale = slot.radioLost = false;
                action.kind = Action::Unregister;
                action.adapter = slot.adapter;
            }
            break;
        case State::Registering:
        case State::Unregistering:
            break;  // the answer settles it
    }
    return action;
}

void BluezAdvertising::Shared::run(const Action& action) {
    if (action.kind == Action::None) return;
    const bool registering = action.kind == Action::Register;
    std::weak_ptr<Shared> weak = weak_from_this();
    const std::size_t i = action.slot;
    core->callAsync(
        action.adapter, kAdvertisingManagerInterface, registering ? "RegisterAdvertisement" : "UnregisterAdvertisement",
        [path = action.path, registering](sdbus::MethodCall& m) {
            m << sdbus::ObjectPath(path);
            if (registering) m << std::map<std::string, sdbus::Variant>{};
        },
        [weak, i, registering](const CallError& e) {
            if (auto self = weak.lock()) self->answered(i, registering, e);
        });
}

void BluezAdvertising::Shared::answered(std::size_t i, bool registering, const CallError& e) {
    std::shared_ptr<Publisher> owner;
    bool tell = false;
    bool wait = false;
    Action action;
    {
        std::lock_guard lock(mutex);
        Slot& slot = slots[i];
        if (slot.stale) {
            // Answered after the adapter of the call went (BlueZ answers what was under way there
            // with a refusal, "Failed to complete registration", or the object is gone): the owner
            // hears nothing of a refusal, and it is registered again wherever it is wanted now. A
            // registration taken can only have been taken by an adapter that came back under the
            // same path (the one removed answers before its removal is announced): it is kept
            // where it is wanted there, and taken off otherwise.
            if (registering && e.ok()) {
                slot.state = State::Registered;
                tell = slot.owned && slot.wantOn == slot.adapter;
            } else {
                slot.state = State::Idle;
            }
        } else if (registering) {
            if (e.ok()) {
                slot.state = State::Registered;
                tell = slot.owned && slot.wantOn == slot.adapter;
            } else {
                // A refusal after the radio went off during the call is a wait (the publisher puts
                // it on the air again once the radio is back); any other ends the publisher.
                // An answer that never came (a busy bluetoothd may still have taken it) or BlueZ
                // holding the path already leaves the path registered as far as BlueZ knows: it is
                // let go, or every later registration of the path would be refused as existing.
                const bool mayBeHeld = e.timedOut() || e.name == "org.bluez.Error.AlreadyExists";
                slot.state = mayBeHeld ? State::Registered : State::Idle;
                tell = slot.owned;
                wait = slot.radioLost;
                slot.wantOn.clear();
            }
        } else {
            // Whatever the answer, BlueZ no longer advertises it (or never did).
            slot.state = State::Idle;
        }
        slot.stale = slot.radioLost = false;
        if (tell) owner = slot.owner.lock();
        action = settle(i);
    }
    settled.notify_all();
    if (!e.ok()) {
        core->log(std::string("Bluetooth: ") + (registering ? "RegisterAdvertisement" : "UnregisterAdvertisement") +
                  " failed: " + e.text());
    }
    run(action);
    if (owner) owner->registered(e, wait);
}

bool BluezAdvertising::Shared::exportSlot(std::size_t i) {
    std::string path;
    {
        std::lock_guard lock(mutex);
        path = slots[i].path;
    }
    std::weak_ptr<Shared> weak = weak_from_this();
    return core->exportObject(path, [weak, i](sdbus::IObject& object) {
        object.registerMethod("Release").onInterface(kAdvertisementInterface).withNoReply().implementedAs([weak, i, &object] {
            // Only BlueZ takes the advertisement back; what follows runs on the backend's thread.
            auto self = weak.lock();
            if (!self || !self->core->fromBluez(object)) return;
            self->core->work([weak, i] {
                if (auto s = weak.lock()) s->releasedByBluez(i);
            });
        });
        object.registerProperty("Type").onInterface(kAdvertisementInterface).withGetter([] {
            // Not connectable: BlueZ adds no flags, and the whole legacy packet carries the data.
            return std::string("broadcast");
        });
        object.registerProperty("ManufacturerData").onInterface(kAdvertisementInterface).withGetter([weak, i] {
            auto self = weak.lock();
            return self ? self->manufacturerData(i) : std::map<std::uint16_t, sdbus::Variant>{};
        });
    });
}

// BlueZ reads the advertisement while it registers it: on the bus's event thread, under locks that
// nothing holds while calling into the bus.
std::map<std::uint16_t, sdbus::Variant> BluezAdvertising::Shared::manufacturerData(std::size_t i) {
    std::shared_ptr<Publisher> owner;
    {
        std::lock_guard lock(mutex);
        if (i < slots.size()) owner = slots[i].owner.lock();
    }
    std::map<std::uint16_t, sdbus::Variant> out;
    if (!owner) return out;
    // One item per company: a later item of the same company replaces an earlier one, as the
    // dictionary BlueZ reads cannot hold both.
    for (const auto& item : owner->items()) out[item.companyId] = sdbus::Variant(item.data);
    return out;
}

void BluezAdvertising::Shared::releasedByBluez(std::size_t i) {
    std::shared_ptr<Publisher> owner;
    Action action;
    {
        std::lock_guard lock(mutex);
        if (i >= slots.size()) return;
        Slot& slot = slots[i];
        if (slot.state == State::Registered) slot.state = State::Idle;
        slot.wantOn.clear();
        owner = slot.owner.lock();
        action = settle(i);
    }
    run(action);
    if (owner) owner->released();
}

// ---- the area ----

BluezAdvertising::BluezAdvertising(std::shared_ptr<BluezCore> core) : shared_(std::make_shared<Shared>(core)) {
    core->addListener(this);
}

BluezAdvertising::~BluezAdvertising() = default;

std::shared_ptr<IBleAdvertisementPublisher> BluezAdvertising::createPublisher(CallResult& result) {
    std::lock_guard lock(shared_->mutex);
    auto publisher = std::make_shared<Publisher>(shared_, shared_->nextId++);
    auto& list = shared_->publishers;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(publisher);
    result = CallResult::success();
    return publisher;
}

void BluezAdvertising::holdOff(const std::string& adapter, std::chrono::steady_clock::time_point deadline) {
    shared_->holdOff(adapter, deadline);
}

void BluezAdvertising::resume() { shared_->resume(); }

std::size_t BluezAdvertising::objectsMade() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->slots.size();
}

std::size_t BluezAdvertising::objectsInUse() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<std::size_t>(std::count_if(shared_->slots.begin(), shared_->slots.end(), [](const Shared::Slot& s) {
        return s.owned || s.state != Shared::State::Idle;
    }));
}

void BluezAdvertising::adapterRemoved(const std::string& path, const std::vector<std::string>& interfaces) {
    // An adapter that went (its advertising manager first) holds nothing any more, and the answers
    // of calls to it still to come speak of it. One that stays while another became the default
    // (one of a lower index came, as when bluetoothd starts and lists the highest first) still
    // holds the advertisement: the move unregisters it there before it goes on the new one.
    for (const auto& interface : interfaces) {
        if (interface == kAdapterInterface || interface == kAdvertisingManagerInterface) {
            shared_->adapterGone(path);
            return;
        }
    }
}

void BluezAdvertising::adapterChanged(const AdapterState& before, const AdapterState& now) {
    if (before.canAdvertise() && now.path == before.path && !now.canAdvertise()) shared_->radioGone(before.path);
    std::vector<std::shared_ptr<Publisher>> living;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->told = now;
        for (const auto& w : shared_->publishers) {
            if (auto p = w.lock()) living.push_back(std::move(p));
        }
    }
    for (const auto& p : living) p->radioChanged(before, now);
}

}  // namespace platform::bluez
