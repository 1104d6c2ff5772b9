/*
 * Converts IPv4 addresses between text and bytes and maps adapter types to interface type numbers.
 * Parsing consumes a view of the text from the front, number by number, and turns an optional
 * prefix length into a mask.
 */
#include "platform/adapters.h"

#include <charconv>
#include <cstdio>

namespace platform {
namespace {

std::string dotted(const std::array<std::uint8_t, 4>& b) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

bool readNumber(std::string_view& s, unsigned max, unsigned& out) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    // At most three digits count, so "0001" is refused although its value is in range.
    if (ec != std::errc() || p == s.data() || p - s.data() > 3 || out > max) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    return true;
}

}  // namespace

std::uint32_t ifTypeNumber(AdapterType t) {
    switch (t) {
        case AdapterType::Ethernet: return 6;
        case AdapterType::Wifi: return 71;
        case AdapterType::Other: return 1;
    }
    return 1;
}

std::string Ipv4Address::addressText() const { return dotted(address); }
std::string Ipv4Address::maskText() const { return dotted(mask); }

bool parseIpv4(const std::string& text, Ipv4Address& out) {
    std::string_view s(text);
    Ipv4Address a;
    for (int i = 0; i < 4; ++i) {
        unsigned n = 0;
        if (!readNumber(s, 255, n)) return false;
        a.address[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
        if (i < 3) {
            if (s.empty() || s.front() != '.') return false;
            s.remove_prefix(1);
        }
    }
    // Without a "/" the address stands for a single host, mask 255.255.255.255.
    unsigned prefix = 32;
    if (!s.empty()) {
        if (s.front() != '/') return false;
        s.remove_prefix(1);
        if (!readNumber(s, 32, prefix) || !s.empty()) return false;
    }
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. A prefix of 20
    // shifts by 12, giving 0xFFFFF000 or 255.255.240.0.
    const std::uint32_t bits = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    for (int i = 0; i < 4; ++i) a.mask[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    // Written only on success, so a failed parse leaves out untouched.
    out = a;
    return true;
}

}  // namespace platform
