/*
 * Turns the fields of MTP containers, cancel requests and device status blocks into bytes and
 * back. Numbers cross the byte boundary through putU16/putU32 and getU16/getU32, low byte first,
 * whatever the host's byte order. The encoders append fields in wire order and cap lists that are
 * too long. The readers check sizes before they dereference and answer nullopt for input that does
 * not fit; readParamContainer builds on readHeader and adds the stricter checks of its own.
 */
#include "platform/mtp_container.h"

#include <algorithm>

namespace platform::mtp {
namespace {

void setWhy(std::string* why, const char* text) {
    // A caller that does not want the reason passes null.
    if (why) *why = text;
}

}  // namespace

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    // Low byte first: 0x1234 goes out as 34 12.
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::optional<std::uint16_t> getU16(std::span<const std::uint8_t> in, std::size_t at) {
    // The first test keeps the subtraction from wrapping: with 1 byte and at = 3, size() - at
    // would be a huge number and pass.
    if (at > in.size() || in.size() - at < 2) return std::nullopt;
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::optional<std::uint32_t> getU32(std::span<const std::uint8_t> in, std::size_t at) {
    if (at > in.size() || in.size() - at < 4) return std::nullopt;
    // Each byte is widened before its shift; left as an int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(in[at]) | (static_cast<std::uint32_t>(in[at + 1]) << 8) |
           (static_cast<std::uint32_t>(in[at + 2]) << 16) | (static_cast<std::uint32_t>(in[at + 3]) << 24);
}

std::vector<std::uint8_t> encodeParamContainer(ContainerType type, std::uint16_t code, std::uint32_t transactionId,
                                               std::span<const std::uint32_t> params) {
    // Parameters past kMaxParams are dropped, and the length written below counts just those kept.
    const std::size_t count = params.size() < kMaxParams ? params.size() : kMaxParams;
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + 4 * count);
    // The length counts the header itself: with a 12-byte header, two parameters give 20.
    putU32(out, static_cast<std::uint32_t>(kHeaderSize + 4 * count));
    putU16(out, static_cast<std::uint16_t>(type));
    putU16(out, code);
    putU32(out, transactionId);
    for (std::size_t i = 0; i < count; ++i) putU32(out, params[i]);
    return out;
}

std::array<std::uint8_t, kHeaderSize> encodeDataHeader(std::uint16_t code, std::uint32_t transactionId,
                                                       std::uint32_t payloadLength) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kHeaderSize);
    // The length covers the payload too, although only the header is returned; the payload's bytes
    // are the caller's to send after it.
    putU32(bytes, static_cast<std::uint32_t>(kHeaderSize) + payloadLength);
    putU16(bytes, static_cast<std::uint16_t>(ContainerType::Data));
    putU16(bytes, code);
    putU32(bytes, transactionId);
    std::array<std::uint8_t, kHeaderSize> out{};
    for (std::size_t i = 0; i < kHeaderSize; ++i) out[i] = bytes[i];
    return out;
}

std::optional<ContainerHeader> readHeader(std::span<const std::uint8_t> received, std::string* why) {
    // The unchecked dereferences below depend on this test.
    if (received.size() < kHeaderSize) {
        setWhy(why, "fewer bytes than a container header");
        return std::nullopt;
    }
    ContainerHeader h;
    h.length = *getU32(received, 0);
    h.type = *getU16(received, 4);
    h.code = *getU16(received, 6);
    h.transactionId = *getU32(received, 8);
    // A smaller length would make length - kHeaderSize wrap in readParamContainer. A length above
    // the bytes received passes here, so a caller that needs the whole container must compare the
    // two itself.
    if (h.length < kHeaderSize) {
        setWhy(why, "container length below the header's size");
        return std::nullopt;
    }
    return h;
}

std::optional<ParamContainer> readParamContainer(std::span<const std::uint8_t> received, ContainerType type,
                                                 std::string* why) {
    const auto header = readHeader(received, why);
    if (!header) return std::nullopt;
    if (header->type != static_cast<std::uint16_t>(type)) {
        setWhy(why, "unexpected container type");
        return std::nullopt;
    }
    // With both equal, the loop below can bound itself by the header's length and still stay
    // inside the bytes received.
    if (header->length != received.size()) {
        setWhy(why, "container length does not match the bytes received");
        return std::nullopt;
    }
    // After a 12-byte header, a length of 20 holds two parameters; 18 leaves 6 bytes, one and a
    // half, and is refused.
    if (header->length > kMaxParamContainer || (header->length - kHeaderSize) % 4 != 0) {
        setWhy(why, "container length does not hold whole parameters");
        return std::nullopt;
    }
    ParamContainer c;
    c.header = *header;
    for (std::size_t at = kHeaderSize; at < header->length; at += 4) c.params.push_back(*getU32(received, at));
    return c;
}

std::array<std::uint8_t, kCancelRequestSize> encodeCancelRequest(std::uint32_t transactionId) {
    std::vector<std::uint8_t> bytes;
    putU16(bytes, kCancelCode);
    putU32(bytes, transactionId);
    std::array<std::uint8_t, kCancelRequestSize> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

std::optional<std::uint32_t> readCancelRequest(std::span<const std::uint8_t> data) {
    // The size must match exactly, so a longer block is refused too. The code sits at 0 and the
    // transaction id at 2.
    if (data.size() != kCancelRequestSize || getU16(data, 0) != kCancelCode) return std::nullopt;
    return getU32(data, 2);
}

std::vector<std::uint8_t> encodeDeviceStatus(const DeviceStatus& status) {
    // As many endpoints as fit after the 4 bytes of length and code; the rest are left out.
    const std::size_t count = std::min(status.haltedEndpoints.size(), (kMaxDeviceStatus - 4) / 4);
    std::vector<std::uint8_t> out;
    // The length includes its own two bytes and the code's: two endpoints give 12.
    putU16(out, static_cast<std::uint16_t>(4 + 4 * count));
    putU16(out, status.code);
    for (std::size_t i = 0; i < count; ++i) putU32(out, status.haltedEndpoints[i]);
    return out;
}

std::optional<DeviceStatus> readDeviceStatus(std::span<const std::uint8_t> data) {
    const auto length = getU16(data, 0);
    // Bytes past the stated length are ignored, but a length past the data is refused. At least 4
    // is required, so the code read below is there.
    if (!length || *length < 4 || *length > data.size() || (*length - 4) % 4 != 0) return std::nullopt;
    DeviceStatus status;
    status.code = *getU16(data, 2);
    // Each endpoint takes four bytes, of which the lowest alone is kept.
    for (std::size_t at = 4; at < *length; at += 4) status.haltedEndpoints.push_back(static_cast<std::uint8_t>(data[at]));
    return status;
}

}  // namespace platform::mtp
