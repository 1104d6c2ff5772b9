#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "BluezAdapters.h"
#include "BluezAdvertising.h"
#include "BluezBluetooth.h"
#include "BluezCore.h"
#include "BluezGatt.h"
#include "BluezRfcomm.h"
#include "BluezScanning.h"

namespace platform::dbus {
class SystemBus;
}

namespace platform::bluez {

// The Bluetooth areas of the platform over BlueZ (org.bluez on the system bus): the adapter and
// its radio, BLE advertising and scanning, the GATT client and RFCOMM, and the adapter list with
// the Bluetooth adapter in it. Without a bus, or with BlueZ not on it, every area reports no
// adapter (missing() says so for the start-up report); with a bus the backend follows BlueZ appearing later
// (NameOwnerChanged) and leaving. The bus's event loop stops before the backend goes.
class BluezBackend {
public:
    // adapters: the list the Bluetooth adapter's entry is added to; sysfsRoot: where the
    // adapters' hardware ids are read.
    // settleNow: the constructor waits (bounded) for BlueZ's first answers; without it the reads go
    // out and settle() waits for them later.
    BluezBackend(dbus::SystemBus* bus, IAdapters& adapters, BluezCore::Log log,
                 std::filesystem::path sysfsRoot = "/sys", BluezCore::Timings timings = {}, bool settleNow = true);
    ~BluezBackend();
    BluezBackend(const BluezBackend&) = delete;
    BluezBackend& operator=(const BluezBackend&) = delete;

    // Waits (bounded, counted from the construction) for BlueZ's first answers and settles found()
    // and missing(); a second call changes nothing.
    void settle();
    // Whether BlueZ answered when the backend started (a BlueZ that owns its name but did not answer
    // in time is read again and used once it answers).
    bool found() const { return found_; }
    // Without BlueZ at start: what is missing and what the PC cannot do without it (for the run's
    // start-up report); empty when it was found.
    const std::string& missing() const { return missing_; }

    BluezBluetooth& bluetooth() { return bluetooth_; }
    BluezAdvertising& advertising() { return advertising_; }
    BluezScanning& scanning() { return scanning_; }
    BluezGatt& gatt() { return gatt_; }
    BluezRfcomm& rfcomm() { return rfcomm_; }
    BluezAdapters& adapters() { return adapters_; }
    BluezCore& core() { return *core_; }

private:
    std::shared_ptr<BluezCore> core_;
    BluezBluetooth bluetooth_;
    BluezAdvertising advertising_;
    BluezScanning scanning_;
    BluezGatt gatt_;
    BluezRfcomm rfcomm_;
    BluezAdapters adapters_;
    dbus::SystemBus* const bus_;
    bool settled_ = false;
    bool found_ = false;
    std::string missing_;
};

}  // namespace platform::bluez
