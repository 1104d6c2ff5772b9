#pragma once

#include <string>
#include <vector>

#include "platform/adapters.h"

// Which of a remembered phone's LAN addresses the PC dials. The connection center lists them, and
// the pre-connect channel sends the signed-in account's open id and name to whatever answers there:
// only an address that a phone on one of this PC's own networks can have is dialled. That is an
// address inside the subnet of one of the PC's up Ethernet or Wi-Fi adapters, other than the
// subnet's network and broadcast addresses and other than the PC's own addresses. So the
// unspecified address, the limited broadcast, multicast, the PC's loopback (no LAN adapter's subnet
// holds it) and every address of other networks (the Internet included) are never dialled.
namespace landial {

enum class Verdict {
    Dial,
    NotIpv4,           // not a dotted IPv4 address
    Unspecified,       // 0.0.0.0/8
    Broadcast,         // 255.255.255.255, or the broadcast address of the PC's subnet
    Multicast,         // 224.0.0.0/4
    PcsOwn,            // an address of one of the PC's adapters
    NetworkAddress,    // the network address of the PC's subnet
    NotOnPcsNetworks,  // in no subnet of the PC's up LAN adapters
};

const char* describe(Verdict v);

// What the rule needs to know of the PC's adapters.
struct PcNetworks {
    std::vector<platform::Ipv4Address> own;  // every address of every adapter of the PC
    std::vector<platform::Ipv4Address> lan;  // those of its up Ethernet and Wi-Fi adapters, with masks

    static PcNetworks of(const std::vector<platform::AdapterInfo>& adapters);
    // From the platform's adapter list (empty when it cannot be read: nothing is dialled then).
    static PcNetworks current();
};

Verdict judge(const std::string& address, const PcNetworks& pc);

}  // namespace landial
