#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/adapters.h"

namespace platform {

// One interface as getifaddrs reports it.
struct RawInterface {
    std::string name;
    unsigned flags = 0;  // IFF_UP, IFF_RUNNING ...
    std::vector<std::uint8_t> mac;
    std::vector<Ipv4Address> ipv4;
};

// This machine's network adapters: names, flags, hardware and IPv4 addresses from getifaddrs,
// kind, index and operational state from /sys/class/net. Reading only; nothing is sent.
class LinuxAdapters {
public:
    // names: the adapters to report (nullopt: all of them, an empty list: none).
    explicit LinuxAdapters(std::optional<std::vector<std::string>> names,
                           std::filesystem::path sysClassNet = "/sys/class/net");

    // 0 on success, else the errno of the failed read.
    std::uint32_t list(std::vector<AdapterInfo>& out) const;

    // The two steps of list(), open for tests.
    static std::uint32_t readInterfaces(std::vector<RawInterface>& out);
    AdapterInfo describe(const RawInterface& raw) const;

private:
    std::optional<std::vector<std::string>> names_;
    std::filesystem::path sysClassNet_;
};

}  // namespace platform
