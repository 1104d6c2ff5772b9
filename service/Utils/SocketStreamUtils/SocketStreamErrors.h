#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/call_result.h"

// The errors of the stream reader and writer, in the codes the desktop system's stream objects
// report, so that the channel's log lines read the same on every platform.
namespace osko::streamerror {

inline constexpr std::uint32_t kClosed = 0x80000013;          // the object has been closed
inline constexpr std::uint32_t kOutOfBounds = 0x8000000B;     // more bytes asked than loaded
inline constexpr std::uint32_t kNoUnicodeMapping = 0x80070459;  // a text that is not UTF-8
inline constexpr std::uint32_t kTimedOut = 0x800705B4;        // the wait for the peer ran out

inline platform::CallResult closed() { return platform::CallResult::failure(kClosed, "The object has been closed."); }
inline platform::CallResult outOfBounds() {
    return platform::CallResult::failure(kOutOfBounds, "The operation attempted to access data outside the valid range");
}
inline platform::CallResult noUnicodeMapping() {
    return platform::CallResult::failure(kNoUnicodeMapping,
                                         "No mapping for the Unicode character exists in the target multi-byte code page.");
}
inline platform::CallResult timedOut() {
    return platform::CallResult::failure(kTimedOut, "This operation returned because the timeout period expired.");
}
// A failed socket call, from its errno: a link the peer dropped reads as a device that is gone.
inline platform::CallResult fromErrno(int error) {
    if (error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ESHUTDOWN) {
        return platform::CallResult::failure(platform::kErrorDeviceNotConnected,
                                             std::string("The device is not connected. (") + std::strerror(error) + ")");
    }
    return platform::CallResult::failure(platform::kErrorUnexpected, std::string("Catastrophic failure (") +
                                                                          std::strerror(error) + ")");
}

}  // namespace osko::streamerror
