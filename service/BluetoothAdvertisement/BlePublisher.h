#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "BluetoothAdvertisement/IBluetoothPublisher.h"
#include "platform/ble_advertising.h"

// The PC's BLE advertisement: one manufacturer data item under the maker's company identifier
// carrying the payload of the writer last set. Each start makes a new platform publisher; stop
// drops it. The Worker owns one for the life of the process and restarts it from its upkeep.
//
// start, stop and setDataWriter take turns under one lock. The status handler runs on a platform
// thread and touches only the started flag, which it shares with this object, so a handler the
// platform could not remove never reaches a freed object.
class BlePublisher final : public IBluetoothPublisher {
public:
    BlePublisher();
    // Stops the advertisement.
    ~BlePublisher();
    BlePublisher(const BlePublisher&) = delete;
    BlePublisher& operator=(const BlePublisher&) = delete;

    // Keeps the writer (null: none) in place of the previous one.
    void setDataWriter(std::shared_ptr<DataWriter> writer) override;
    // True when the advertisement was started, and when the Bluetooth radio is off (nothing is
    // advertised then); false on every failure, which is logged.
    bool start() override;
    // Clears the started flag and the bluetooth-available flag, then stops and drops the platform
    // publisher. A platform error is logged and the publisher kept.
    void stop() override;
    // As stop, leaving the bluetooth-available flag as it is: for an advertisement that is not on
    // the air (aborted, or never started), whose end takes nothing from what the radio offers.
    void stopOffTheAir();
    bool getStatusFlag() override { return statusFlag_.load(); }
    void setStatusFlag(bool flag) override { statusFlag_.exchange(flag); }

    // The platform reported the advertisement started, and not stopped or aborted since.
    bool isStarted() const { return started_->load(); }
    // The platform publisher of the last start ended Aborted (refused, or given up by the stack).
    bool isAborted();
    // The last start could not be made (no Bluetooth address while the stack is away, a platform
    // error), and no stop came after it: nothing is advertised, and no status will ever say so.
    bool lastStartFailed();

    // What a status change does to the started flag, with its log line.
    static void StatusChanged(std::atomic<bool>& started, platform::BleAdvertisementPublisherStatus status,
                              platform::BleAdvertisementError error);

private:
    // Removes the status handler of the current publisher; false (logged by the caller) on a
    // platform error. Caller holds mutex_.
    platform::CallResult removeHandler();
    // start's work; caller holds mutex_.
    bool startLocked();
    // stop's and stopOffTheAir's work.
    void stop(bool radioGone);

    std::mutex mutex_;
    std::shared_ptr<platform::IBleAdvertisementPublisher> publisher_;
    platform::IBleAdvertisementPublisher::HandlerToken token_ = 0;
    std::atomic<bool> statusFlag_{false};
    std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DataWriter> writer_;
    bool startFailed_ = false;
};
