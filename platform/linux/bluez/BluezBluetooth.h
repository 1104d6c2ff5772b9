#pragma once

#include <filesystem>
#include <memory>

#include "BluezCore.h"
#include "HandlerSet.h"
#include "platform/bluetooth.h"

namespace platform::bluez {

// The PC's Bluetooth adapter and radio over BlueZ: the default adapter is BlueZ's first adapter
// object (hci0 before hci1), its radio state is Adapter1.Powered (PowerState "off-blocked", the
// kill switch, is Disabled), switching it sets Powered, and changes come from PropertiesChanged
// and from adapters appearing and going (ObjectManager signals, BlueZ leaving the bus).
class BluezBluetooth final : public IBluetooth, public BluezListener {
public:
    // sysfsRoot: where the kernel's device tree is read for the adapters' hardware ids (/sys).
    BluezBluetooth(std::shared_ptr<BluezCore> core, std::filesystem::path sysfsRoot);

    CallResult getDefaultAdapter(std::optional<BluetoothAdapterInfo>& out) override;
    CallResult getRadioState(std::optional<RadioState>& out) override;
    CallResult requestRadioState(RadioState wanted, RadioAccessStatus& out) override;
    RegistrationId registerRadioStateChanged(RadioStateCallback callback) override;
    bool unregisterRadioStateChanged(RegistrationId id) override;
    bool listLocalRadios(std::vector<BluetoothLocalRadio>& out) override;
    bool listSetupDevices(std::vector<BluetoothSetupDevice>& out) override;

    // The radio state an adapter state shows; nullopt without an adapter.
    static std::optional<RadioState> radioOf(const AdapterState& adapter);
    // The hardware ids of an adapter as the desktop system's setup class lists them, from the
    // kernel's device tree ("USB\VID_xxxx&PID_yyyy&REV_zzzz", "USB\VID_xxxx&PID_yyyy"); nullopt when
    // they cannot be read (no such device, not on USB).
    static std::optional<std::vector<std::string>> hardwareIds(const std::filesystem::path& sysfsRoot,
                                                               const std::string& adapterPath);

    void adapterChanged(const AdapterState& before, const AdapterState& now) override;

    // What must happen before this process switches an adapter's radio off (the backend takes its
    // advertisements off it: bluetoothd 5.66 aborts when an adapter holding one is powered down),
    // and after the switch was answered. Set once, before the backend starts.
    using BeforeRadioOff = std::function<void(const std::string& adapterPath, std::chrono::steady_clock::time_point deadline)>;
    void guardRadioOff(BeforeRadioOff before, std::function<void()> after);

private:
    BeforeRadioOff beforeRadioOff_;
    std::function<void()> afterRadioOff_;
    std::shared_ptr<BluezCore> core_;
    const std::filesystem::path sysfsRoot_;
    HandlerSet<RadioState> callbacks_;
};

}  // namespace platform::bluez
