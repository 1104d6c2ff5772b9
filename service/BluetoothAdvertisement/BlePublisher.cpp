/*
 * Puts the writer's payload on the air as a BLE advertisement and takes it off again. A start
 * builds a platform publisher, gives it the manufacturer data, subscribes to its status and only
 * then starts it; a stop unsubscribes before it stops and drops the publisher. Whether the
 * advertisement really went out is reported later through StatusChanged, so a true return from
 * start does not mean that isStarted is true yet.
 */
#include "BluetoothAdvertisement/BlePublisher.h"

#include <vector>

#include "ConnectStateFlags.h"
#include "Constants.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"

using platform::BleAdvertisementError;
using platform::BleAdvertisementPublisherStatus;
using platform::CallResult;

BlePublisher::BlePublisher() = default;

// This is the full stop, so destroying the object clears the bluetooth-available flag too.
BlePublisher::~BlePublisher() { stop(); }

void BlePublisher::setDataWriter(std::shared_ptr<DataWriter> writer) {
    std::lock_guard lock(mutex_);
    writer_ = std::move(writer);
}

bool BlePublisher::start() {
    std::lock_guard lock(mutex_);
    startFailed_ = !startLocked();
    return !startFailed_;
}

bool BlePublisher::startLocked() {
    if (!osko::Utils::hasWlanInterface()) return false;
    std::vector<std::uint8_t> address;
    if (!osko::Utils::getRfcommAddress(address)) {
        OSKO_LOG(2, "getRfcommAddress error while startBlePublisher!!! ");
        return false;
    }
    // The address was checked first, so a missing address is a failed start even with the radio
    // off. From here a switched-off radio is a success with no publisher made.
    if (!osko::Utils::enableBLE()) return true;
    if (!writer_ || !platform::isInstalled()) return false;

    const auto fail = [](const CallResult& r) {
        OSKO_LOG(2, "startBlePublisher::hresult_error 0x%08x message %s", r.code, r.message.c_str());
        return false;
    };
    // A publisher still held from an earlier start is replaced; its handler goes with it.
    if (publisher_) {
        removeHandler();
        publisher_.reset();
    }
    CallResult r;
    publisher_ = platform::current().bleAdvertising.createPublisher(r);
    if (!publisher_) return fail(r);
    // The writer keeps its bytes, so a failed start can be tried again with the same payload.
    if (!(r = publisher_->addManufacturerData({BleCompany::MAKER_ID, writer_->bytes()}))) return fail(r);
    // A local copy gives the handler its own share of the flag; naming started_ in the lambda
    // would capture this instead.
    auto started = started_;
    // Subscribed before the start, so an early Started is not missed. The handler takes no lock
    // and can run while start still holds mutex_.
    r = publisher_->addStatusChanged(
        [started](BleAdvertisementPublisherStatus status, BleAdvertisementError error) {
            StatusChanged(*started, status, error);
        },
        token_);
    if (!r) return fail(r);
    // After a failure here publisher_ and token_ stay set; the next start or stop clears them
    // away.
    if (!(r = publisher_->start())) return fail(r);
    return true;
}

void BlePublisher::stop() { stop(true); }

void BlePublisher::stopOffTheAir() { stop(false); }

void BlePublisher::stop(bool radioGone) {
    std::lock_guard lock(mutex_);
    if (started_->load()) OSKO_LOG(2, "stopBlePublisher ...............");
    // The handler goes first, so a late "Started" cannot set the flag again after it is cleared.
    CallResult r = publisher_ ? removeHandler() : CallResult::success();
    started_->exchange(false);
    startFailed_ = false;
    if (radioGone) ConnectStateFlags::getInstance().setBluetoothAvailable(false);
    if (!publisher_) return;
    // The platform stop is tried only once the handler is gone. If the removal failed, token_ is
    // still set and the next stop begins with it again; if only the stop failed, token_ is 0 and
    // the next removal succeeds at once.
    if (r && (r = publisher_->stop())) {
        publisher_.reset();
        return;
    }
    OSKO_LOG(2, "stopBlePublisher::hresult_error 0x%08x message %s", r.code, r.message.c_str());
}

bool BlePublisher::isAborted() {
    std::lock_guard lock(mutex_);
    // The platform is asked because a false started flag cannot tell an abort from an ordinary
    // stop.
    return publisher_ && publisher_->status() == BleAdvertisementPublisherStatus::Aborted;
}

bool BlePublisher::lastStartFailed() {
    std::lock_guard lock(mutex_);
    return startFailed_;
}

CallResult BlePublisher::removeHandler() {
    // Zero means that no handler is registered, which makes a repeated removal harmless.
    if (token_ == 0) return CallResult::success();
    CallResult r = publisher_->removeStatusChanged(token_);
    if (r) token_ = 0;
    return r;
}

void BlePublisher::StatusChanged(std::atomic<bool>& started, BleAdvertisementPublisherStatus status,
                                 BleAdvertisementError error) {
    switch (status) {
        case BleAdvertisementPublisherStatus::Started:
            OSKO_LOG(2, "BluetoothLEAdvertisementPublisher Started ======================= ");
            started.exchange(true);
            break;
        case BleAdvertisementPublisherStatus::Waiting:
            OSKO_LOG(2, "BluetoothLEAdvertisementPublisher Waiting ======================= ");
            break;
        case BleAdvertisementPublisherStatus::Stopped:
            OSKO_LOG(2, "BluetoothLEAdvertisementPublisher Stopped ======================= ");
            started.exchange(false);
            break;
        case BleAdvertisementPublisherStatus::Aborted:
            OSKO_LOG(2, "BluetoothLEAdvertisementPublisher Aborted ======================= ");
            started.exchange(false);
            break;
        default:
            OSKO_LOG(2, "BluetoothLEAdvertisementPublisher StatusChanged %d error %d ", static_cast<int>(status),
                     static_cast<int>(error));
            break;
    }
}
