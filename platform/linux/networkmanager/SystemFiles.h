#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::networkmanager {

// Reads at most limit bytes of a small file the system keeps (a lease file, the kernel's neighbour
// table); no link is followed at its name. False when it cannot be opened.
bool readSystemFile(const std::filesystem::path& file, std::size_t limit, std::string& out);

// The text in lower case (ASCII letters only): hardware addresses compare so.
std::string lowered(std::string s);

// One lease of a dnsmasq lease file: a line "<expiry> <hardware address> <ip> <name> <client id>"
// (expiry 0: never).
struct DnsmasqLease {
    long long expiry = 0;
    std::string hardwareAddress;
    std::string ip;
};

// The leases of a lease file's text, in its order; the "duid" line and anything else that is no
// lease are skipped.
std::vector<DnsmasqLease> dnsmasqLeases(const std::string& text);

}  // namespace platform::networkmanager
