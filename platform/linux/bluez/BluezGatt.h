#pragma once

#include <memory>

#include "BluezCore.h"
#include "platform/gatt.h"

namespace platform::bluez {

// The PC as GATT client over BlueZ. A device object is BlueZ's Device1 of that address under the
// default adapter (BlueZ knows it from discovery or pairing; an unknown address gives a null
// device). A request that must reach the phone first brings the link up: Device1.Connect, then
// the wait for ServicesResolved, both within the caller's time-out (kErrorGattTimeout when it
// passes; a refused or failed connection answers Unreachable). BlueZ 5.66 never signals Connected
// for the LE link Connect brought up (its mgmt event finds the link already marked up and returns
// before the signal): the link counts as up with ServicesResolved, Connected is read back after
// the Connect, and the link is gone only when the device object goes or Connected false comes
// after the call. Services and characteristics are
// BlueZ's GattService1 and GattCharacteristic1 objects under the device, found by UUID; values go
// through ReadValue and WriteValue ("type" "request" with response, "command" without);
// notifications through StartNotify/StopNotify and the characteristic's Value in
// PropertiesChanged (BlueZ signals the value a ReadValue read the same way, just before its
// answer: that one is the read's, not a notification); the link's status is Device1.Connected or
// ServicesResolved. Closing the last device object that
// brought a link up disconnects it (Device1.Disconnect).
//
// Cache modes: BlueZ discovers every service and characteristic of a link itself when it comes up
// (and keeps them for bonded phones); there is no call that asks the phone again on a link that is
// up. Uncached: the link must be up and BlueZ's discovery on it complete, then BlueZ's objects
// answer. Cached: the objects BlueZ holds answer at once, without a link; only when it holds
// none for the service does the look-up go as Uncached.
class BluezGatt final : public IGatt, public BluezListener {
public:
    // The longest a request waits, whatever time-out its caller gave.
    static constexpr std::chrono::seconds kLongestWait{60};

    explicit BluezGatt(std::shared_ptr<BluezCore> core);
    ~BluezGatt() override;

    CallResult deviceFromAddress(BluetoothAddress address, std::chrono::milliseconds timeout,
                                 std::shared_ptr<IBleDevice>& out) override;

    void objectChanged(const std::string& path, const std::string& interface, const Properties& changed, bool added,
                       const Properties& record) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::bluez
