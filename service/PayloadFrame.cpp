/*
 * Puts a payload behind the magic and its length, and takes one back out of a received buffer up
 * to the zero byte.
 */
#include "PayloadFrame.h"

#include <algorithm>
#include <cstdint>

namespace PayloadFrame {

bool build(std::string_view payload, std::size_t maxFrame, std::string& out) {
    if (payload.size() > UINT32_MAX || kHeaderSize + payload.size() > maxFrame) return false;
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame(kMagic);
    // Most significant byte first: a payload of 300 bytes gives 00 00 01 2C.
    frame.push_back(static_cast<char>((n >> 24) & 0xFF));
    frame.push_back(static_cast<char>((n >> 16) & 0xFF));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame.append(payload);
    out = std::move(frame);
    return true;
}

std::string read(const char* data, std::size_t size, std::size_t maxFrame) {
    const std::size_t limit = std::min(size, maxFrame);
    // A buffer of 14 bytes or fewer has no room for a payload.
    if (!data || limit <= kHeaderSize) return std::string();
    const char* begin = data + kHeaderSize;
    const char* end = std::find(begin, data + limit, '\0');
    return std::string(begin, end);
}

}  // namespace PayloadFrame
