/*
 * Reads small system files into memory with a size cap and picks the leases out of a dnsmasq lease
 * text. The reader and the parser share no state: a caller passes the text from one to the other.
 */
#include "SystemFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace platform::networkmanager {

bool readSystemFile(const std::filesystem::path& file, std::size_t limit, std::string& out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // The last read can overshoot: with a limit of 5000, two full reads give 8192 bytes, cut here
    // to 5000.
    if (out.size() > limit) out.resize(limit);
    ::close(fd);
    return true;
}

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::vector<DnsmasqLease> dnsmasqLeases(const std::string& text) {
    std::vector<DnsmasqLease> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string expiry, mac, ip;
        if (!(fields >> expiry >> mac >> ip)) continue;
        // Eighteen digits always fit a long long, so std::stoll below cannot throw on a damaged
        // line.
        if (expiry.empty() || expiry.size() > 18 ||
            !std::all_of(expiry.begin(), expiry.end(), [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        out.push_back({std::stoll(expiry), std::move(mac), std::move(ip)});
    }
    return out;
}

}  // namespace platform::networkmanager
