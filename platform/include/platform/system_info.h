#pragma once

#include <cstdint>
#include <string>

#include "platform/call_result.h"

namespace platform {

// The version the operating system reports about itself (the kernel's version call): major,
// minor, build and update revision, e.g. 10.0.19045.3803.
struct OsVersionInfo {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t revision = 0;
};

// Facts about the machine itself.
class ISystemInfo {
public:
    virtual ~ISystemInfo() = default;
    // The OS version. Fails when the machine's version record cannot be read.
    virtual CallResult osVersion(OsVersionInfo& out) = 0;
    // The machine's DNS host name (without a domain part). Fails when it cannot be read.
    virtual CallResult hostName(std::string& out) = 0;
};

// Where the emulated machine states its version: HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion"
// with "CurrentMajorVersionNumber" and "CurrentMinorVersionNumber" (REG_DWORD), "CurrentBuildNumber"
// (REG_SZ, decimal) and "UBR" (REG_DWORD). A value that is absent takes its default below: a
// Windows 10 22H2 build, new enough for every feature the programs test for.
inline constexpr const char* kOsVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::uint32_t kDefaultOsMajor = 10;
inline constexpr std::uint32_t kDefaultOsMinor = 0;
inline constexpr std::uint32_t kDefaultOsBuild = 19045;
inline constexpr std::uint32_t kDefaultOsRevision = 0;

}  // namespace platform
