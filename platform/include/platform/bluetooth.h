#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/call_result.h"

namespace platform {

// The PC's own Bluetooth adapter and its radio, as the desktop system's runtime Bluetooth and
// radio classes present them, plus the two older views some callers still use: the classic
// radio list (with each radio's link-manager version) and the device-setup list of the Bluetooth
// device class (with each device's hardware ids).

struct BluetoothAdapterInfo {
    std::uint64_t address = 0;  // 48-bit address in the low six bytes
    bool lowEnergySupported = false;
    bool centralRoleSupported = false;
    bool peripheralRoleSupported = false;
    bool classicSupported = false;
};

// Numbers as the runtime radio class gives them.
enum class RadioState { Unknown = 0, On = 1, Off = 2, Disabled = 3 };
enum class RadioAccessStatus { Unspecified = 0, Allowed = 1, DeniedByUser = 2, DeniedBySystem = 3 };

const char* toString(RadioState s);

// One radio of the classic radio list.
struct BluetoothLocalRadio {
    // The LMP version the radio reports to the local-info query; nullopt when it does not answer.
    std::optional<std::uint8_t> lmpVersion;
};

// One present device of the Bluetooth setup class. hardwareIds is nullopt when the property
// cannot be read for that device.
struct BluetoothSetupDevice {
    std::optional<std::vector<std::string>> hardwareIds;
};

class IBluetooth {
public:
    using RadioStateCallback = std::function<void(RadioState)>;
    using RegistrationId = std::uint64_t;  // 0 means "no registration"

    virtual ~IBluetooth() = default;

    // The default adapter: ok with nullopt when the PC has none.
    virtual CallResult getDefaultAdapter(std::optional<BluetoothAdapterInfo>& out) = 0;
    // The state of the default adapter's radio: ok with nullopt when there is no adapter or the
    // adapter has no radio.
    virtual CallResult getRadioState(std::optional<RadioState>& out) = 0;
    // Asks for a radio state. The answer says whether the request was allowed; only an allowed
    // request changes the state. Fails (with the device error) when there is no adapter or radio.
    virtual CallResult requestRadioState(RadioState wanted, RadioAccessStatus& out) = 0;

    // Reports every change of the radio's state, on a thread of the Bluetooth stack, one at a time.
    virtual RegistrationId registerRadioStateChanged(RadioStateCallback callback) = 0;
    // When it returns the callback is not running (unless it is the caller) and is not called again.
    virtual bool unregisterRadioStateChanged(RegistrationId id) = 0;

    // The classic radio list; false when it cannot be enumerated (an empty list is a success).
    virtual bool listLocalRadios(std::vector<BluetoothLocalRadio>& out) = 0;
    // The present devices of the Bluetooth setup class, in the system's order; false when the
    // device list cannot be made.
    virtual bool listSetupDevices(std::vector<BluetoothSetupDevice>& out) = 0;
};

}  // namespace platform
