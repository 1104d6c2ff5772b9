/*
 * Decides whether an address may be dialled. PcNetworks sorts the adapters' addresses into the
 * PC's own and those on its LANs, and judge parses the candidate and runs it through tests in a
 * fixed order, the first match giving the verdict. Nothing is kept between calls: the caller
 * passes the networks in, and with an empty set no address can reach Dial.
 */
#include "DeviceHandler/LanDialRule.h"

#include <arpa/inet.h>

#include <cstdint>

#include "platform/Platform.h"

namespace landial {
namespace {

std::uint32_t toHost(const std::array<std::uint8_t, 4>& b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

}  // namespace

const char* describe(Verdict v) {
    switch (v) {
        case Verdict::Dial: return "dialled";
        case Verdict::NotIpv4: return "not an IPv4 address";
        case Verdict::Unspecified: return "unspecified";
        case Verdict::Broadcast: return "a broadcast address";
        case Verdict::Multicast: return "a multicast address";
        case Verdict::PcsOwn: return "the PC's own";
        case Verdict::NetworkAddress: return "a network address";
        case Verdict::NotOnPcsNetworks: return "not on one of this PC's networks";
    }
    return "refused";
}

PcNetworks PcNetworks::of(const std::vector<platform::AdapterInfo>& adapters) {
    PcNetworks pc;
    for (const auto& a : adapters) {
        const bool lan = a.status == platform::AdapterStatus::Up &&
                         (a.type == platform::AdapterType::Ethernet || a.type == platform::AdapterType::Wifi);
        for (const auto& ip : a.ipv4) {
            if (ip.isUnspecified()) continue;
            // Addresses of adapters that are down or of another type count as own too, but they
            // open no subnet for dialling.
            pc.own.push_back(ip);
            if (lan) pc.lan.push_back(ip);
        }
    }
    return pc;
}

PcNetworks PcNetworks::current() {
    std::vector<platform::AdapterInfo> adapters;
    if (!platform::isInstalled() || platform::current().adapters.listAdapters(adapters) != 0) return {};
    return of(adapters);
}

Verdict judge(const std::string& address, const PcNetworks& pc) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return Verdict::NotIpv4;
    const std::uint32_t a = ntohl(parsed.s_addr);
    if ((a >> 24) == 0) return Verdict::Unspecified;
    if (a == 0xFFFFFFFFu) return Verdict::Broadcast;
    if ((a >> 28) == 0xE) return Verdict::Multicast;
    // This test must come before the subnet loop, because the PC's own LAN address lies inside its
    // own subnet and would otherwise be dialled.
    for (const auto& own : pc.own) {
        if (toHost(own.address) == a) return Verdict::PcsOwn;
    }
    for (const auto& lan : pc.lan) {
        const std::uint32_t mask = toHost(lan.mask);
        // A single address (/32) is no network a phone could share, and no adapter's network is
        // the whole address space.
        if (mask == 0xFFFFFFFFu || mask == 0) continue;
        const std::uint32_t net = toHost(lan.address) & mask;
        if ((a & mask) != net) continue;
        // A /31 link has no network or broadcast address: both are hosts.
        if (mask != 0xFFFFFFFEu) {
            if (a == net) return Verdict::NetworkAddress;
            if (a == (net | ~mask)) return Verdict::Broadcast;
        }
        return Verdict::Dial;
    }
    return Verdict::NotOnPcsNetworks;
}

}  // namespace landial
