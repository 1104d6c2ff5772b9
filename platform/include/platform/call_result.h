#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The outcome of a platform call that can fail with the platform's own error: code 0 is success,
// anything else is the error code the desktop system would report (an HRESULT such as
// 0x8007048F, or a system error number), with its message text.
struct CallResult {
    std::uint32_t code = 0;
    std::string message;

    bool ok() const { return code == 0; }
    explicit operator bool() const { return ok(); }

    static CallResult success() { return {}; }
    static CallResult failure(std::uint32_t code, std::string message) { return {code, std::move(message)}; }
};

// Error codes the simulated platform reports; callers only log them.
inline constexpr std::uint32_t kErrorDeviceNotConnected = 0x8007048F;  // the device is gone
inline constexpr std::uint32_t kErrorAccessDenied = 0x80070005;
inline constexpr std::uint32_t kErrorUnexpected = 0x8000FFFF;
// A call that the object's state does not allow (a watcher or publisher that already started).
inline constexpr std::uint32_t kErrorIllegalMethodCall = 0x8000000E;

}  // namespace platform
