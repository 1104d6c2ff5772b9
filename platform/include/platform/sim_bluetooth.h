#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth.h"

namespace platform::sim {

class SimWorld;

// The PC's simulated Bluetooth adapter. The world starts without one. A test gives the PC an
// adapter (address, supported roles), a radio and its state, the classic-radio and setup-class
// views, and injects failures; radio state changes reach registered callbacks on the world's thread.
//
// The radio acts on the other Bluetooth areas of the world, before its callbacks hear of the change.
// When it stops sending (switched off or disabled, its adapter or radio taken away): every open
// RFCOMM link ends (both ends read the end of the stream, writes fail), every GATT link drops
// (status handlers hear Disconnected), started BLE advertisements go off the air (Waiting,
// RadioNotAvailable) and running watchers are aborted. While an adapter is there with its radio not
// on, RFCOMM connects answer NoAdapter, phones cannot open the PC's services and GATT requests
// that must reach a phone fail with kErrorDeviceNotConnected. When it sends again, waiting
// advertisements are Started and new links work. A world without an adapter (area tests that do not
// script one) leaves RFCOMM and GATT as those areas are scripted.
class SimBluetooth final : public IBluetooth {
public:
    // Operations that can be told to fail.
    enum class Operation { GetDefaultAdapter, GetRadio, SetRadioState };

    explicit SimBluetooth(SimWorld& world);
    SimBluetooth(const SimBluetooth&) = delete;
    SimBluetooth& operator=(const SimBluetooth&) = delete;

    CallResult getDefaultAdapter(std::optional<BluetoothAdapterInfo>& out) override;
    CallResult getRadioState(std::optional<RadioState>& out) override;
    CallResult requestRadioState(RadioState wanted, RadioAccessStatus& out) override;
    RegistrationId registerRadioStateChanged(RadioStateCallback callback) override;
    bool unregisterRadioStateChanged(RegistrationId id) override;
    bool listLocalRadios(std::vector<BluetoothLocalRadio>& out) override;
    bool listSetupDevices(std::vector<BluetoothSetupDevice>& out) override;

    // ---- scripting ----
    // Gives the PC an adapter with a radio in the given state, one classic radio that reports
    // lmpVersion, and one setup-class device with hardwareIds. Replaces an adapter already there.
    void addAdapter(BluetoothAdapterInfo info, RadioState radio = RadioState::On, std::uint8_t lmpVersion = 9,
                    std::vector<std::string> hardwareIds = {"USB\\VID_8087&PID_0026&REV_0002", "USB\\VID_8087&PID_0026"});
    // Takes the adapter away with its radio and both older views.
    void removeAdapter();
    // An adapter without a radio object (the radio query then finds none).
    void setRadioPresent(bool present);
    // Changes the radio's state as the user or the hardware would; callbacks hear of a change.
    void setRadioState(RadioState state);
    std::optional<RadioState> radioState() const;
    // An adapter and radio are there and the radio is not on: nothing goes over the air.
    bool radioBlocks() const;
    // What the next requests to switch the radio answer; nullopt restores the normal answer
    // (Allowed, or DeniedBySystem while the radio is disabled). Only Allowed changes the state.
    void setRequestAnswer(std::optional<RadioAccessStatus> answer);
    // Makes one operation fail with code from now on; code 0 lets it succeed again.
    void setFailure(Operation op, std::uint32_t code, std::string message = "simulated failure");
    // The older views, independent of the adapter.
    void setLocalRadios(std::optional<std::vector<BluetoothLocalRadio>> radios);    // nullopt: cannot enumerate
    void setSetupDevices(std::optional<std::vector<BluetoothSetupDevice>> devices);  // nullopt: no device list

private:
    struct Registration {
        RadioStateCallback callback;
    };

    // The failure an operation answers now, if any. Caller holds mutex_.
    std::optional<CallResult> failureOf(Operation op) const;
    // Changes the state and posts the change; caller holds mutex_.
    void changeState(RadioState state);
    // The radio sends: adapter, radio and state On. Caller holds mutex_.
    bool sending() const;
    // Runs change under mutex_ and then lets the other areas feel a start or end of sending.
    void changing(const std::function<void()>& change);
    void deliver(RadioState state);

    SimWorld& world_;
    mutable std::mutex mutex_;
    std::optional<BluetoothAdapterInfo> adapter_;
    bool radioPresent_ = false;
    RadioState radioState_ = RadioState::Off;
    std::optional<RadioAccessStatus> requestAnswer_;
    std::map<Operation, CallResult> failures_;
    std::optional<std::vector<BluetoothLocalRadio>> localRadios_ = std::vector<BluetoothLocalRadio>{};
    std::optional<std::vector<BluetoothSetupDevice>> setupDevices_ = std::vector<BluetoothSetupDevice>{};
    RegistrationId nextId_ = 1;
    std::map<RegistrationId, std::shared_ptr<Registration>> registrations_;
    std::mutex deliveryMutex_;
    // Orders whole changes, the effects on the other areas included.
    std::mutex changeMutex_;
    // A change of state that the callbacks have not been told of yet.
    std::optional<RadioState> unreported_;
};

}  // namespace platform::sim
