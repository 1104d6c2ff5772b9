#include "LinuxSystemInfo.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace platform {
namespace {

constexpr std::size_t kValueMaxBytes = 256;

// A REG_DWORD value, or the default when absent. False when present but not a REG_DWORD, or when
// the registry cannot be read.
bool readDword(IRegistry& reg, const RegKey& key, const char* name, std::uint32_t fallback, std::uint32_t& out,
               std::string& error) {
    RegValue v;
    const RegStatus s = reg.queryValue(key, name, kValueMaxBytes, v);
    if (s == RegStatus::NotFound) {
        out = fallback;
        return true;
    }
    if (s != RegStatus::Ok || v.type != RegType::Dword || !regDwordFromBytes(v.data, out)) {
        error = std::string("cannot read ") + name + " (" + toString(s) + ")";
        return false;
    }
    return true;
}

}  // namespace

LinuxSystemInfo::LinuxSystemInfo(std::function<IRegistry&()> registry) : registry_(std::move(registry)) {}

CallResult LinuxSystemInfo::osVersion(OsVersionInfo& out) {
    IRegistry& reg = registry_();
    const RegKey key{RegHive::LocalMachine, kOsVersionKey};
    OsVersionInfo v;
    std::string error;
    if (!readDword(reg, key, "CurrentMajorVersionNumber", kDefaultOsMajor, v.major, error) ||
        !readDword(reg, key, "CurrentMinorVersionNumber", kDefaultOsMinor, v.minor, error) ||
        !readDword(reg, key, "UBR", kDefaultOsRevision, v.revision, error)) {
        return CallResult::failure(kErrorUnexpected, error);
    }
    RegValue build;
    const RegStatus s = reg.queryValue(key, "CurrentBuildNumber", kValueMaxBytes, build);
    if (s == RegStatus::NotFound) {
        v.build = kDefaultOsBuild;
    } else if (s == RegStatus::Ok && (build.type == RegType::String || build.type == RegType::ExpandString)) {
        const std::string text = regStringFromBytes(build.data);
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v.build);
        if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
            return CallResult::failure(kErrorUnexpected, "CurrentBuildNumber is not a number: '" + text + "'");
        }
    } else {
        return CallResult::failure(kErrorUnexpected, std::string("cannot read CurrentBuildNumber (") + toString(s) + ")");
    }
    out = v;
    return CallResult::success();
}

CallResult LinuxSystemInfo::hostName(std::string& out) {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return CallResult::failure(static_cast<std::uint32_t>(errno), "gethostname failed");
    }
    std::string host(name);
    // The DNS host name is the first label; a domain some systems append is not part of it.
    if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
    if (host.empty()) return CallResult::failure(EINVAL, "empty host name");
    out = host;
    return CallResult::success();
}

}  // namespace platform
