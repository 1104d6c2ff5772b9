#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/call_result.h"
#include "platform/manufacturer_data.h"

namespace platform {

// The PC's own BLE advertisement, as the desktop system's runtime advertisement publisher offers
// it: a publisher carries the data items it was given before its start, reports each change of
// its status, and is stopped and dropped by its owner. A new advertisement takes a new publisher.

// Numbers as the runtime publisher reports them.
enum class BleAdvertisementPublisherStatus { Created = 0, Waiting = 1, Started = 2, Stopping = 3, Stopped = 4, Aborted = 5 };
// The error that comes with a status change (Success with an ordinary change).
enum class BleAdvertisementError {
    Success = 0,
    RadioNotAvailable = 1,
    ResourceInUse = 2,
    DeviceNotConnected = 3,
    OtherError = 4,
    DisabledByPolicy = 5,
    NotSupported = 6,
    DisabledByUser = 7,
    ConsentRequired = 8,
    TransportNotSupported = 9,
};

const char* toString(BleAdvertisementPublisherStatus s);

class IBleAdvertisementPublisher {
public:
    using StatusHandler = std::function<void(BleAdvertisementPublisherStatus, BleAdvertisementError)>;
    using HandlerToken = std::uint64_t;  // 0 means "no handler"

    virtual ~IBleAdvertisementPublisher() = default;

    // Adds one manufacturer-specific data item to the advertisement; only before start().
    virtual CallResult addManufacturerData(const BleManufacturerData& item) = 0;
    // Status changes reach handler on a thread of the Bluetooth stack, one at a time.
    virtual CallResult addStatusChanged(StatusHandler handler, HandlerToken& token) = 0;
    // When it returns the handler is not running (unless it is the caller) and is not called again.
    virtual CallResult removeStatusChanged(HandlerToken token) = 0;
    // Asks the stack to advertise; the outcome arrives as status changes (Waiting, Started, Aborted).
    virtual CallResult start() = 0;
    virtual CallResult stop() = 0;
    virtual BleAdvertisementPublisherStatus status() const = 0;
};

class IBleAdvertising {
public:
    virtual ~IBleAdvertising() = default;
    // A new publisher with an empty advertisement; null (with the platform's error) when the
    // stack cannot make one.
    virtual std::shared_ptr<IBleAdvertisementPublisher> createPublisher(CallResult& result) = 0;
};

}  // namespace platform
