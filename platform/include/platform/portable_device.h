#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/call_result.h"

namespace platform {

// Portable devices (phones over USB) that answer raw MTP operations, as the system's portable-device
// layer offers them to a client: open a device by its interface id, run one operation with its
// parameters and its data phase, read the response code and parameters.

// Where an operation's data goes.
enum class MtpDataPhase {
    NoDataPhase = 0,
    DataToRead = 1,   // the device sends data to the PC
    DataToWrite = 2,  // the PC sends data to the device
};

// Access a client asks for when it opens a device.
inline constexpr std::uint32_t kAccessGenericRead = 0x80000000;
inline constexpr std::uint32_t kAccessGenericReadWrite = 0xC0000000;

// Who opens a device, as the client information of the system's portable-device layer names it.
struct PortableDeviceClient {
    std::string name;
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t revision = 0;
    std::uint32_t securityQualityOfService = 0;
    std::uint32_t desiredAccess = kAccessGenericReadWrite;
};

// Errors of this area (besides kErrorAccessDenied and kErrorDeviceNotConnected of call_result.h).
inline constexpr std::uint32_t kErrorDeviceNotFound = 0x80070490;    // no device has this id
inline constexpr std::uint32_t kErrorTransferTimeout = 0x800705B4;   // a transfer did not complete in time
inline constexpr std::uint32_t kErrorInvalidDeviceData = 0x8007000D;  // the device broke the container rules
inline constexpr std::uint32_t kErrorDataTooLarge = 0x800700DF;      // a data phase above the limit
inline constexpr std::uint32_t kErrorDeviceBusy = 0x800700AA;        // another program holds the interface
inline constexpr std::uint32_t kErrorInvalidArgument = 0x80070057;
inline constexpr std::uint32_t kErrorNotMtpDevice = 0x80070032;      // the id names no MTP interface
inline constexpr std::uint32_t kErrorTransferFailed = 0x8007001F;    // the bus reported another failure
inline constexpr std::uint32_t kErrorCancelled = 0x800704C7;         // the client cancelled the operation

// Bounds of every exchange with a device. No transfer waits longer than `transfer`, no operation
// (all of its transfers) longer than `operation`; the session's close at the end waits `close`.
struct MtpTimings {
    std::chrono::milliseconds transfer{10000};
    std::chrono::milliseconds operation{120000};
    std::chrono::milliseconds close{1000};
};

struct MtpOperation {
    std::uint16_t code = 0;
    std::vector<std::uint32_t> params;  // at most five
    MtpDataPhase dataPhase = MtpDataPhase::NoDataPhase;
    std::span<const std::uint8_t> dataOut;  // with DataToWrite; at most the data-phase limit
};

// Bytes the device sent, owned; filled straight by the transfers (not set to zero first).
struct MtpData {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// The stage an operation failed in: before the device took the command (nothing happened, or for a
// read the device did not start its data), during the data phase, or while waiting for the response.
enum class MtpStage { Command, Data, Response };

struct MtpOperationResult {
    CallResult result;               // failure: the device went, a transfer timed out, broken containers...
    MtpStage failedStage = MtpStage::Command;  // with a failure
    std::uint16_t responseCode = 0;  // with success: the device's answer (0x2001 OK, or another code)
    std::vector<std::uint32_t> responseParams;
    MtpData dataIn;  // with DataToRead: what the device sent (also kept when only the response failed)
};

// One opened device. Operations on it take turns; after a failure in a transfer the device is out of
// step and every later operation fails at once: it must be opened again. Dropping it closes it.
class IPortableDevice {
public:
    virtual ~IPortableDevice() = default;
    virtual MtpOperationResult execute(const MtpOperation& operation) = 0;
    // Opened with read access only: operations that send data are refused with kErrorAccessDenied.
    virtual bool readOnly() const = 0;
    // From any thread: the operation under way ends at once (it fails with kErrorCancelled, its
    // transfer given up), and so does every later one; the device must be opened again.
    virtual void cancel() = 0;
};

class IPortableDevices {
public:
    virtual ~IPortableDevices() = default;
    // The ids of the MTP interfaces present now.
    virtual std::vector<std::string> listDevices(CallResult& result) = 0;
    // Opens the device of an interface id and starts its session. A device that refuses the access
    // asked for answers kErrorAccessDenied; null with the failure in result.
    virtual std::unique_ptr<IPortableDevice> open(const std::string& deviceId, const PortableDeviceClient& client,
                                                  CallResult& result) = 0;
};

}  // namespace platform
