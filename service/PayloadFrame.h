#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The frame of every JSON message between the PC and a phone over TCP and RFCOMM:
// "PAY_LOAD_1", the payload length as a 4-byte big-endian unsigned integer, then the payload.
namespace PayloadFrame {

inline constexpr std::string_view kMagic = "PAY_LOAD_1";
inline constexpr std::size_t kHeaderSize = 14;
// Buffers of the LAN connect channel and the BLE end-point query.
inline constexpr std::size_t kLanFrameSize = 512;
// Buffers of the remembered-device channels.
inline constexpr std::size_t kRememberedFrameSize = 1024;

// The frame of payload, false (out untouched) when it would be larger than maxFrame bytes.
bool build(std::string_view payload, std::size_t maxFrame, std::string& out);

// The payload of one received buffer: the bytes after the 14-byte header up to the first zero
// byte, at most maxFrame - 14 of them. The length field is not relied on.
std::string read(const char* data, std::size_t size, std::size_t maxFrame);

}  // namespace PayloadFrame
