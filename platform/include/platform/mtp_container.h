#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::mtp {

// The PTP/MTP container that carries every phase of an operation over USB bulk pipes:
//
//   offset 0  UINT32 length of the whole container, header included
//   offset 4  UINT16 type: 1 command, 2 data, 3 response, 4 event
//   offset 6  UINT16 operation code (command, data) or response code (response)
//   offset 8  UINT32 transaction id
//   offset 12 payload: up to five UINT32 parameters (command, response) or the data
//
// All integers are little-endian.
enum class ContainerType : std::uint16_t { Command = 1, Data = 2, Response = 3, Event = 4 };

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxParams = 5;
inline constexpr std::size_t kMaxParamContainer = kHeaderSize + 4 * kMaxParams;
// The largest data phase this side takes or sends, payload only. A device that announces more is
// refused before anything of it is kept.
inline constexpr std::uint32_t kMaxDataPhase = 64u << 20;

// Operation codes this side runs itself.
inline constexpr std::uint16_t kOpGetDeviceInfo = 0x1001;
inline constexpr std::uint16_t kOpOpenSession = 0x1002;
inline constexpr std::uint16_t kOpCloseSession = 0x1003;

// Response codes.
inline constexpr std::uint16_t kResponseOk = 0x2001;
inline constexpr std::uint16_t kResponseGeneralError = 0x2002;
inline constexpr std::uint16_t kResponseSessionNotOpen = 0x2003;
inline constexpr std::uint16_t kResponseInvalidTransactionId = 0x2004;
inline constexpr std::uint16_t kResponseOperationNotSupported = 0x2005;
inline constexpr std::uint16_t kResponseParameterNotSupported = 0x2006;
inline constexpr std::uint16_t kResponseIncompleteTransfer = 0x2007;
inline constexpr std::uint16_t kResponseDeviceBusy = 0x2019;
inline constexpr std::uint16_t kResponseInvalidParameter = 0x201D;
inline constexpr std::uint16_t kResponseSessionAlreadyOpen = 0x201E;
inline constexpr std::uint16_t kResponseTransactionCancelled = 0x201F;

// The still-image class's requests to the MTP interface over the device's control pipe, beside
// the bulk pipes (bmRequestType 0x21 to the device, 0xA1 from it; wValue 0; wIndex the interface):
//   Cancel Request: 6 bytes to the device, the cancel code 0x4001 and the transaction's id; the
//     device gives the transaction up.
//   Get Device Status: from the device, UINT16 length, UINT16 code (OK when idle, Device Busy
//     while it winds a transaction down), then one UINT32 per endpoint it halted (its address).
inline constexpr std::uint8_t kRequestCancel = 0x64;
inline constexpr std::uint8_t kRequestGetDeviceStatus = 0x67;
inline constexpr std::uint16_t kCancelCode = 0x4001;
inline constexpr std::size_t kCancelRequestSize = 6;
// The longest status this side asks for: the length, the code and eight endpoints.
inline constexpr std::size_t kMaxDeviceStatus = 4 + 4 * 8;

struct ContainerHeader {
    std::uint32_t length = 0;
    std::uint16_t type = 0;  // a ContainerType value, or whatever the device wrote
    std::uint16_t code = 0;
    std::uint32_t transactionId = 0;
};

// A command or response container with its parameters.
struct ParamContainer {
    ContainerHeader header;
    std::vector<std::uint32_t> params;  // at most kMaxParams
};

// A command or response container; params must hold at most kMaxParams values.
std::vector<std::uint8_t> encodeParamContainer(ContainerType type, std::uint16_t code, std::uint32_t transactionId,
                                               std::span<const std::uint32_t> params);
// The header of a data container carrying payloadLength bytes (at most kMaxDataPhase).
std::array<std::uint8_t, kHeaderSize> encodeDataHeader(std::uint16_t code, std::uint32_t transactionId,
                                                       std::uint32_t payloadLength);

// The header at the start of the bytes of a transfer. Nothing when fewer than kHeaderSize bytes
// came or the length field is below kHeaderSize (no container can be that short). The length is
// not compared with what came: a data container usually spans several transfers.
std::optional<ContainerHeader> readHeader(std::span<const std::uint8_t> received, std::string* why = nullptr);

// One whole command or response container of the given type, exactly as one transfer brought it:
// its length field must equal the bytes received, lie between kHeaderSize and kMaxParamContainer
// and leave whole parameters. Anything else gives nothing and, in why, the reason.
std::optional<ParamContainer> readParamContainer(std::span<const std::uint8_t> received, ContainerType type,
                                                 std::string* why = nullptr);

std::array<std::uint8_t, kCancelRequestSize> encodeCancelRequest(std::uint32_t transactionId);
// The transaction a Cancel Request names; nothing when the bytes are not one.
std::optional<std::uint32_t> readCancelRequest(std::span<const std::uint8_t> data);

struct DeviceStatus {
    std::uint16_t code = kResponseOk;
    std::vector<std::uint8_t> haltedEndpoints;  // endpoint addresses (0x80 set: IN)
};
// At most the endpoints kMaxDeviceStatus holds.
std::vector<std::uint8_t> encodeDeviceStatus(const DeviceStatus& status);
// A status as it came: its length field at least 4, within what came, and whole endpoint fields.
std::optional<DeviceStatus> readDeviceStatus(std::span<const std::uint8_t> data);

// Little-endian helpers; the readers read within the span or not at all.
void putU16(std::vector<std::uint8_t>& out, std::uint16_t v);
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v);
std::optional<std::uint16_t> getU16(std::span<const std::uint8_t> in, std::size_t at);
std::optional<std::uint32_t> getU32(std::span<const std::uint8_t> in, std::size_t at);

}  // namespace platform::mtp
