#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ble_scanning.h"
#include "platform/rfcomm.h"

namespace platform::sim {

class SimWorld;
class SimBluetooth;
class SimGatt;
class SimGattPhone;
class SimBleAdvertising;

// Calls of the simulated advertisement watcher that a test can make fail.
enum class BleScanningOperation { CreateWatcher, SetScanningMode, AddReceived, Start, Stop };

class SimBleScanning;

// One phone on the simulated air: what it advertises reaches every running watcher of the PC (a
// scan response only those scanning actively), on the world's thread. It can rotate its private
// address and fall silent. It is the same phone that answers over GATT: gatt() is the world's GATT
// phone at the address it is heard at now.
class SimAirPhone {
public:
    SimAirPhone(std::shared_ptr<struct SimAirCore> core, BluetoothAddress address);

    BluetoothAddress address() const;
    // The phone advertises under a new address from now on; its GATT server moves with it.
    void rotateAddress(BluetoothAddress next);
    // A silent phone's packets reach nobody.
    void setSilent(bool silent);

    // One packet with these sections (in packet order); false when no watcher hears it.
    bool advertise(BleAdvertisementType type, std::vector<BleDataSection> sections, std::int16_t rssi = -60);
    // A maker's packet: a flags section, then the manufacturer data item (company identifier low
    // byte first, then payload) as the last section.
    bool advertiseManufacturer(std::uint16_t companyId, const std::vector<std::uint8_t>& payload,
                               BleAdvertisementType type = BleAdvertisementType::ConnectableUndirected);
    // A scan response carrying the manufacturer data item alone.
    bool scanResponse(std::uint16_t companyId, const std::vector<std::uint8_t>& payload);

    // The same phone as a GATT server (made on first use).
    std::shared_ptr<SimGattPhone> gatt();
    // The PC's advertisements the phone hears now (the PC's started publishers).
    std::vector<BleManufacturerData> hearsPc() const;

private:
    std::shared_ptr<struct SimAirCore> core_;
    mutable std::mutex mutex_;
    BluetoothAddress address_;
    bool silent_ = false;
};

// The PC's simulated BLE advertisement watchers and the simulated air they listen to. A started
// watcher runs while the PC's simulated radio is on; without an adapter or with the radio off it
// is Aborted at once. Tests add phones to the air, inject failures per call and abort running
// watchers as the stack would.
class SimBleScanning final : public IBleScanning {
public:
    SimBleScanning(SimWorld& world, SimBluetooth& bluetooth, SimGatt& gatt, SimBleAdvertising& advertising);
    ~SimBleScanning() override;
    SimBleScanning(const SimBleScanning&) = delete;
    SimBleScanning& operator=(const SimBleScanning&) = delete;

    std::shared_ptr<IBleAdvertisementWatcher> createWatcher(CallResult& result) override;

    // ---- the air ----
    std::shared_ptr<SimAirPhone> addPhone(BluetoothAddress address);
    // Delivers one raw packet as it is to every running watcher (a scan response only to active
    // ones); false when no watcher hears it.
    bool broadcast(const BleAdvertisementReceived& packet);

    // ---- scripting ----
    // Makes one call fail with code from now on; code 0 lets it succeed again.
    void setFailure(BleScanningOperation op, std::uint32_t code, std::string message = "simulated failure");
    // Every running watcher is aborted by the stack (radio gone): status Aborted, no more packets.
    void abortWatchers();

    // ---- inspection ----
    int watchersCreated() const;
    // Watchers that are started and not stopped or aborted.
    int watchersRunning() const;
    // Received handlers still registered on living watchers.
    int receivedHandlers() const;

private:
    std::shared_ptr<struct SimAirCore> core_;
};

}  // namespace platform::sim
