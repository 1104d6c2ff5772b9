/*
 * Checks which addresses the PC may dial as a phone, without opening a socket. adapter() makes
 * adapter records from text, PcNetworks::of() takes the PC's addresses and networks from them, and
 * judge() gives one verdict for each address in the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceHandler/LanDialRule.h"

using landial::Verdict;

namespace {

// EXPECT is used because ASSERT needs a function returning void; a bad literal is reported and the
// test goes on. An address without a prefix is accepted and stands for itself alone.
platform::AdapterInfo adapter(const char* name, platform::AdapterType type, const char* ipv4, bool up = true) {
    platform::AdapterInfo a;
    a.name = name;
    a.type = type;
    platform::Ipv4Address ip;
    EXPECT_TRUE(platform::parseIpv4(ipv4, ip)) << ipv4;
    a.ipv4.push_back(ip);
    a.status = up ? platform::AdapterStatus::Up : platform::AdapterStatus::Down;
    return a;
}

}  // namespace

TEST(LanDialRule, OnlyAPhonesAddressOnOneOfThePcsOwnNetworksIsDialled) {
    using platform::AdapterType;
    const landial::PcNetworks pc = landial::PcNetworks::of({
        adapter("eth0", AdapterType::Ethernet, "192.168.3.25/24"),
        adapter("wlan0", AdapterType::Wifi, "10.1.0.5/16"),
        adapter("eth1", AdapterType::Ethernet, "172.16.0.2/24", false),
        adapter("lo", AdapterType::Other, "127.0.0.1/8"),
        adapter("vpn", AdapterType::Ethernet, "203.0.113.9"),
        adapter("p2p", AdapterType::Ethernet, "100.64.0.0/31"),
        adapter("any", AdapterType::Ethernet, "198.18.0.1/0"),
    });
    const struct {
        // Kept as text because judge() does the parsing: a trailing space or a missing part makes
        // the address NotIpv4, it is not trimmed or completed.
        const char* address;
        Verdict verdict;
    } cases[] = {
        {"192.168.3.40", Verdict::Dial},
        {"10.1.200.3", Verdict::Dial},
        {"100.64.0.1", Verdict::Dial},  // the other end of a two-address link
        {"192.168.3.25", Verdict::PcsOwn},
        {"127.0.0.1", Verdict::PcsOwn},
        {"203.0.113.9", Verdict::PcsOwn},
        {"198.18.0.1", Verdict::PcsOwn},
        {"127.0.0.2", Verdict::NotOnPcsNetworks},  // the PC's loopback is no LAN
        {"0.0.0.0", Verdict::Unspecified},
        {"0.1.2.3", Verdict::Unspecified},
        {"255.255.255.255", Verdict::Broadcast},
        {"192.168.3.255", Verdict::Broadcast},
        {"10.1.255.255", Verdict::Broadcast},
        {"192.168.3.0", Verdict::NetworkAddress},
        {"224.0.0.251", Verdict::Multicast},
        {"239.255.255.250", Verdict::Multicast},
        {"172.16.0.7", Verdict::NotOnPcsNetworks},    // the adapter is down
        {"203.0.113.10", Verdict::NotOnPcsNetworks},  // a single address is no network
        {"8.8.8.8", Verdict::NotOnPcsNetworks},       // no adapter's network is the whole space
        {"192.168.4.40", Verdict::NotOnPcsNetworks},
        {"fe80::1", Verdict::NotIpv4},
        {"192.168.3", Verdict::NotIpv4},
        {"192.168.3.40 ", Verdict::NotIpv4},
        {"", Verdict::NotIpv4},
    };
    for (const auto& c : cases) {
        const Verdict v = landial::judge(c.address, pc);
        EXPECT_EQ(v, c.verdict) << c.address << ": " << landial::describe(v);
    }
    // Without adapters (or when they cannot be read) nothing is dialled.
    EXPECT_EQ(landial::judge("192.168.3.40", landial::PcNetworks{}), Verdict::NotOnPcsNetworks);
}
