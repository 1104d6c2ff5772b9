#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ble_advertising.h"

namespace platform::sim {

class SimWorld;
class SimBluetooth;

// Calls of the simulated advertisement publisher that a test can make fail.
enum class BleAdvertisingOperation { CreatePublisher, AddManufacturerData, AddStatusChanged, Start, Stop };

// The PC's simulated BLE advertisement publishers. A started publisher goes on the air when the
// PC's simulated Bluetooth radio is on (Started), waits for the radio while it is off (Waiting,
// RadioNotAvailable) and is aborted without an adapter (Aborted, RadioNotAvailable); a stopped one
// reports Stopping and Stopped. The radio going off takes a Started publisher off the air (Waiting,
// RadioNotAvailable); coming back puts a Waiting one on again (Started). The status changes at the
// call; handlers hear of it on the world's thread. An advertisement must fit in one legacy
// advertising packet: every manufacturer data item (length, type, company identifier, payload) in
// kLegacyAdvertisementBytes (the advertisement is not connectable: the stack adds no flags);
// start() refuses a larger one with kErrorInvalidArgument. Tests read what is on the air, script later status changes and
// inject failures.
class SimBleAdvertising final : public IBleAdvertising {
public:
    // The advertising data of one legacy advertising packet, in bytes.
    static constexpr std::size_t kLegacyAdvertisementBytes = 31;
    // The bytes an advertisement with these manufacturer data items takes on the air.
    static std::size_t advertisementBytes(const std::vector<BleManufacturerData>& items);

    SimBleAdvertising(SimWorld& world, SimBluetooth& bluetooth);
    ~SimBleAdvertising() override;
    SimBleAdvertising(const SimBleAdvertising&) = delete;
    SimBleAdvertising& operator=(const SimBleAdvertising&) = delete;

    std::shared_ptr<IBleAdvertisementPublisher> createPublisher(CallResult& result) override;

    // ---- scripting ----
    // Makes one call fail with code from now on; code 0 lets it succeed again.
    void setFailure(BleAdvertisingOperation op, std::uint32_t code, std::string message = "simulated failure");
    // Every living publisher that its owner started and has not stopped moves to status (the stack
    // aborts it, the radio comes back ...); its handlers hear of it with error.
    void reportStatus(BleAdvertisementPublisherStatus status,
                      BleAdvertisementError error = BleAdvertisementError::Success);
    // The PC's radio stopped or started sending (told by SimBluetooth).
    void radioSending(bool sending);

    // ---- inspection ----
    // The manufacturer data items of every Started publisher, oldest publisher first.
    std::vector<BleManufacturerData> onAir() const;
    // Publishers made so far, and those their owners still hold.
    int publishersCreated() const;
    int publishersAlive() const;
    // Status handlers still registered on living publishers.
    int statusHandlers() const;

    struct Core;  // shared with the publishers, which may outlive this object

private:
    class Publisher;
    std::shared_ptr<Core> core_;
};

}  // namespace platform::sim
