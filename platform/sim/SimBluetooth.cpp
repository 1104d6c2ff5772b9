/*
 * Holds one simulated Bluetooth adapter with its radio, answers questions about them and passes
 * changes on. Changes to the adapter or radio run inside changing(), which compares whether the
 * radio could send before and after, tells the other areas, and posts the report that
 * changeState() left in unreported_; deliver() then calls the registered callbacks. changeMutex_
 * keeps whole changes in order, mutex_ guards the fields, and deliveryMutex_ spans a round of
 * callbacks so that unregistering can wait for its end.
 */
#include "platform/sim_bluetooth.h"

#include "platform/sim_world.h"

#include <utility>

namespace platform {

const char* toString(RadioState s) {
    switch (s) {
        case RadioState::Unknown: return "Unknown";
        case RadioState::On: return "On";
        case RadioState::Off: return "Off";
        case RadioState::Disabled: return "Disabled";
    }
    return "?";
}

}  // namespace platform

namespace platform::sim {
namespace {
// True on a thread that is running callbacks, so that unregistering from inside one does not wait
// for a lock this same thread holds.
thread_local bool t_delivering = false;
}  // namespace

SimBluetooth::SimBluetooth(SimWorld& world) : world_(world) {}

// The caller holds mutex_; this takes no lock itself.
std::optional<CallResult> SimBluetooth::failureOf(Operation op) const {
    if (auto it = failures_.find(op); it != failures_.end()) return it->second;
    return std::nullopt;
}

CallResult SimBluetooth::getDefaultAdapter(std::optional<BluetoothAdapterInfo>& out) {
    std::lock_guard lock(mutex_);
    if (auto f = failureOf(Operation::GetDefaultAdapter)) return *f;
    // No adapter is a success with an empty out; on a set failure out is left alone.
    out = adapter_;
    return CallResult::success();
}

CallResult SimBluetooth::getRadioState(std::optional<RadioState>& out) {
    std::lock_guard lock(mutex_);
    if (auto f = failureOf(Operation::GetRadio)) return *f;
    // Cleared first, so success with an empty out means that there is no adapter or no radio.
    out.reset();
    if (adapter_ && radioPresent_) out = radioState_;
    return CallResult::success();
}

CallResult SimBluetooth::requestRadioState(RadioState wanted, RadioAccessStatus& out) {
    CallResult result = CallResult::success();
    // Goes through changing(), so a granted request has the same effects, in the same order, as
    // setRadioState().
    changing([&] {
        if (auto f = failureOf(Operation::SetRadioState)) {
            result = *f;
            return;
        }
        if (!adapter_ || !radioPresent_) {
            result = CallResult::failure(kErrorDeviceNotConnected, "no Bluetooth radio");
            return;
        }
        // An answer set beforehand wins over the radio's state; without one, only a Disabled radio
        // refuses.
        if (requestAnswer_) {
            out = *requestAnswer_;
        } else {
            out = radioState_ == RadioState::Disabled ? RadioAccessStatus::DeniedBySystem : RadioAccessStatus::Allowed;
        }
        // Only On and Off can be requested. Asking for Disabled may be answered Allowed, yet the
        // state stays.
        if (out == RadioAccessStatus::Allowed && (wanted == RadioState::On || wanted == RadioState::Off)) {
            changeState(wanted);
        }
    });
    return result;
}

IBluetooth::RegistrationId SimBluetooth::registerRadioStateChanged(RadioStateCallback callback) {
    std::lock_guard lock(mutex_);
    // An empty callback is not stored and gets id 0.
    if (!callback) return 0;
    const RegistrationId id = nextId_++;
    // Held by shared_ptr, so a delivery that copied it keeps the callback alive even if it is
    // unregistered meanwhile.
    registrations_.emplace(id, std::make_shared<Registration>(Registration{std::move(callback)}));
    return id;
}

bool SimBluetooth::unregisterRadioStateChanged(RegistrationId id) {
    {
        std::lock_guard lock(mutex_);
        if (registrations_.erase(id) == 0) return false;
    }
    // Waiting for deliveryMutex_ lets a round under way end, so the callback is no longer running
    // when this returns, except when called from a callback. mutex_ must be free by now, because
    // deliver() takes it while holding deliveryMutex_.
    if (!t_delivering) {
        std::lock_guard wait(deliveryMutex_);
    }
    return true;
}

bool SimBluetooth::listLocalRadios(std::vector<BluetoothLocalRadio>& out) {
    std::lock_guard lock(mutex_);
    // False means the list cannot be had, which differs from true with an empty list, as after
    // removeAdapter().
    if (!localRadios_) return false;
    out = *localRadios_;
    return true;
}

bool SimBluetooth::listSetupDevices(std::vector<BluetoothSetupDevice>& out) {
    std::lock_guard lock(mutex_);
    if (!setupDevices_) return false;
    out = *setupDevices_;
    return true;
}

void SimBluetooth::addAdapter(BluetoothAdapterInfo info, RadioState radio, std::uint8_t lmpVersion,
                              std::vector<std::string> hardwareIds) {
    changing([&] {
        adapter_ = info;
        radioPresent_ = true;
        localRadios_ = std::vector<BluetoothLocalRadio>{BluetoothLocalRadio{lmpVersion}};
        setupDevices_ = std::vector<BluetoothSetupDevice>{BluetoothSetupDevice{std::move(hardwareIds)}};
        // Comes after adapter_ and radioPresent_ are set, since changeState() reports nothing for
        // a radio that cannot be seen.
        changeState(radio);
    });
}

// Leaves radioState_ as it was and reports nothing to the callbacks; if the radio was On, the
// other areas still lose it through changing().
void SimBluetooth::removeAdapter() {
    changing([&] {
        adapter_.reset();
        radioPresent_ = false;
        localRadios_ = std::vector<BluetoothLocalRadio>{};
        setupDevices_ = std::vector<BluetoothSetupDevice>{};
    });
}

// Presence is not a state, so callbacks hear nothing, but with radioState_ On the other areas feel
// the radio go or come.
void SimBluetooth::setRadioPresent(bool present) {
    changing([&] { radioPresent_ = present; });
}

void SimBluetooth::setRadioState(RadioState state) {
    changing([&] { changeState(state); });
}

std::optional<RadioState> SimBluetooth::radioState() const {
    std::lock_guard lock(mutex_);
    if (!adapter_ || !radioPresent_) return std::nullopt;
    return radioState_;
}

// True only for a radio that is there but not On; a missing one does not count as blocking.
bool SimBluetooth::radioBlocks() const {
    std::lock_guard lock(mutex_);
    return adapter_ && radioPresent_ && radioState_ != RadioState::On;
}

// The caller holds mutex_, as changing() does on both sides of the change.
bool SimBluetooth::sending() const { return adapter_ && radioPresent_ && radioState_ == RadioState::On; }

void SimBluetooth::changing(const std::function<void()>& change) {
    std::lock_guard order(changeMutex_);
    bool before = false;
    bool after = false;
    std::optional<RadioState> report;
    {
        // The change runs under mutex_, so it may use only helpers that take no lock, such as
        // failureOf() and changeState().
        std::lock_guard lock(mutex_);
        before = sending();
        change();
        after = sending();
        // Taken and cleared in one step, so each report is posted once.
        report = std::exchange(unreported_, std::nullopt);
    }
    // The other areas are told after mutex_ is released (they ask the radio under their own
    // locks); changeMutex_ keeps an off and a following on in their order.
    if (before && !after) {
        world_.rfcomm().endLinks();
        world_.gatt().radioLost();
        world_.bleAdvertising().radioSending(false);
        world_.bleScanning().abortWatchers();
    } else if (!before && after) {
        // Only advertising resumes by itself; nothing here restores links or restarts aborted
        // watchers.
        world_.bleAdvertising().radioSending(true);
    }
    // The state is captured by value, so callbacks hear this change even if another has followed
    // by then.
    if (report) world_.post([this, state = *report] { deliver(state); });
}

void SimBluetooth::setRequestAnswer(std::optional<RadioAccessStatus> answer) {
    std::lock_guard lock(mutex_);
    requestAnswer_ = answer;
}

void SimBluetooth::setFailure(Operation op, std::uint32_t code, std::string message) {
    std::lock_guard lock(mutex_);
    // Code 0 takes the failure away, and the operation works again.
    if (code == 0) {
        failures_.erase(op);
    } else {
        failures_[op] = CallResult::failure(code, std::move(message));
    }
}

void SimBluetooth::setLocalRadios(std::optional<std::vector<BluetoothLocalRadio>> radios) {
    std::lock_guard lock(mutex_);
    localRadios_ = std::move(radios);
}

void SimBluetooth::setSetupDevices(std::optional<std::vector<BluetoothSetupDevice>> devices) {
    std::lock_guard lock(mutex_);
    setupDevices_ = std::move(devices);
}

void SimBluetooth::changeState(RadioState state) {
    // Setting the same state again is no change and leaves nothing to report.
    if (radioState_ == state) return;
    radioState_ = state;
    // Only a radio someone can see reports its changes; changing() posts the report once the
    // other areas felt the change.
    if (adapter_ && radioPresent_) unreported_ = state;
}

void SimBluetooth::deliver(RadioState state) {
    std::lock_guard delivering(deliveryMutex_);
    // Clears the mark on leaving the scope, even if a callback throws.
    struct Flag {
        Flag() { t_delivering = true; }
        ~Flag() { t_delivering = false; }
    } flag;
    std::vector<std::pair<RegistrationId, std::shared_ptr<Registration>>> targets;
    {
        std::lock_guard lock(mutex_);
        // Copied so that callbacks run without mutex_ and may register or unregister; one added
        // during this round waits for the next change.
        targets.assign(registrations_.begin(), registrations_.end());
    }
    for (const auto& [id, reg] : targets) {
        {
            std::lock_guard lock(mutex_);
            // An earlier callback in this round, or another thread, may have unregistered this one
            // since the copy.
            if (!registrations_.count(id)) continue;
        }
        reg->callback(state);
    }
}

}  // namespace platform::sim
