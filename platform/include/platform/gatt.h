#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/call_result.h"
#include "platform/guid.h"
#include "platform/rfcomm.h"

namespace platform {

// The PC as GATT client of a Bluetooth LE device: open the device by its address, look up a
// service and its characteristics, write values, subscribe to notified values and to the link's
// connection status, close.
//
// Each request blocks its caller at most the caller's time-out. A request that could not be made
// at all (object closed, radio gone, no answer in time) fails with the platform's error as a
// CallResult; a request the device answered reports the device's GATT status.

// The GATT status of an answered request, in the system's numbering.
enum class GattCommunicationStatus { Success = 0, Unreachable = 1, ProtocolError = 2, AccessDenied = 3 };

// Whether a look-up may answer from the system's cache or must ask the device.
enum class GattCacheMode { Cached, Uncached };

enum class BleConnectionStatus { Disconnected = 0, Connected = 1 };

// The value a client writes into a characteristic's client configuration descriptor.
enum class GattClientConfiguration { None = 0, Notify = 1, Indicate = 2 };

// Property bits of a characteristic, in the system's numbering.
namespace gattprop {
inline constexpr std::uint32_t kRead = 0x02;
inline constexpr std::uint32_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint32_t kWrite = 0x08;
inline constexpr std::uint32_t kNotify = 0x10;
inline constexpr std::uint32_t kIndicate = 0x20;
}  // namespace gattprop

// Errors a GATT request can fail with besides the common ones.
inline constexpr std::uint32_t kErrorObjectClosed = 0x80000013;  // the device or service was closed
inline constexpr std::uint32_t kErrorGattTimeout = 0x800705B4;   // no answer within the time-out

// A subscription to one of the events below; 0 is none.
using GattSubscription = std::uint64_t;

class IGattCharacteristic {
public:
    virtual ~IGattCharacteristic() = default;
    virtual Guid uuid() const = 0;
    virtual std::uint32_t properties() const = 0;
    // Writes the value with response; `status` is the device's answer.
    virtual CallResult writeValue(const std::vector<std::uint8_t>& value, std::chrono::milliseconds timeout,
                                  GattCommunicationStatus& status) = 0;
    // Writes the value without response (a write command): `status` is Success once it was sent.
    virtual CallResult writeValueWithoutResponse(const std::vector<std::uint8_t>& value,
                                                 std::chrono::milliseconds timeout, GattCommunicationStatus& status) = 0;
    // Reads the value from the device; `status` is the device's answer, `value` what it read.
    virtual CallResult readValue(std::chrono::milliseconds timeout, GattCommunicationStatus& status,
                                 std::vector<std::uint8_t>& value) = 0;
    virtual CallResult writeClientConfiguration(GattClientConfiguration value, std::chrono::milliseconds timeout,
                                                GattCommunicationStatus& status) = 0;
    // Every value the device notifies or indicates reaches handler on a platform thread. A call
    // already under way may still run after removeValueChanged returns, so a handler holds (shares)
    // what it uses.
    virtual GattSubscription addValueChanged(std::function<void(std::vector<std::uint8_t>)> handler) = 0;
    virtual void removeValueChanged(GattSubscription subscription) = 0;
};

struct GattCharacteristicsResult {
    GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
    std::vector<std::shared_ptr<IGattCharacteristic>> characteristics;
};

class IGattService {
public:
    virtual ~IGattService() = default;
    virtual Guid uuid() const = 0;
    virtual CallResult characteristicsForUuid(const Guid& characteristic, GattCacheMode mode,
                                              std::chrono::milliseconds timeout, GattCharacteristicsResult& out) = 0;
    // Ends the use of the service: later requests through it or its characteristics fail, and
    // their handlers hear nothing more.
    virtual void close() = 0;
};

struct GattServicesResult {
    GattCommunicationStatus status = GattCommunicationStatus::Unreachable;
    std::vector<std::shared_ptr<IGattService>> services;
};

class IBleDevice {
public:
    virtual ~IBleDevice() = default;
    virtual BluetoothAddress address() const = 0;
    virtual BleConnectionStatus connectionStatus() const = 0;
    // Every change of the link's status reaches handler on a platform thread; as with values, a
    // call under way may still run after removeConnectionStatusChanged returns.
    virtual GattSubscription addConnectionStatusChanged(std::function<void(BleConnectionStatus)> handler) = 0;
    virtual void removeConnectionStatusChanged(GattSubscription subscription) = 0;
    virtual CallResult servicesForUuid(const Guid& service, GattCacheMode mode, std::chrono::milliseconds timeout,
                                       GattServicesResult& out) = 0;
    // Ends the use of the device and of everything obtained through it.
    virtual void close() = 0;
};

class IGatt {
public:
    virtual ~IGatt() = default;
    // The device object for a Bluetooth LE address. A device the system cannot find gives success
    // with a null `out`; a failed request gives the platform's error.
    virtual CallResult deviceFromAddress(BluetoothAddress address, std::chrono::milliseconds timeout,
                                         std::shared_ptr<IBleDevice>& out) = 0;
};

}  // namespace platform
