#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The PC's network adapters, as the IP helper of the desktop system lists them.

enum class AdapterType {
    Other,     // loopback, tunnels, point-to-point links ...
    Ethernet,  // wired, and virtual adapters that behave as such (bridges, Bluetooth PAN)
    Wifi,      // IEEE 802.11
};

// The interface-type number the desktop system gives each kind (6 Ethernet, 71 IEEE 802.11, 1 other).
std::uint32_t ifTypeNumber(AdapterType t);

enum class AdapterStatus { Up, Down };

struct Ipv4Address {
    std::array<std::uint8_t, 4> address{};  // in the order written: 192.168.1.5 is {192, 168, 1, 5}
    std::array<std::uint8_t, 4> mask{};

    std::string addressText() const;  // "192.168.1.5"
    std::string maskText() const;     // "255.255.255.0"
    bool isUnspecified() const { return address == std::array<std::uint8_t, 4>{}; }
};

// Parses "a.b.c.d" (four decimal numbers 0-255) and, with "/n", a prefix length 0-32 into the mask
// (no "/n": 255.255.255.255). False on anything else.
bool parseIpv4(const std::string& text, Ipv4Address& out);

struct AdapterInfo {
    std::string name;         // the interface name ("eth0"), or the adapter's id for simulated ones
    std::string description;  // how the system describes the adapter ("Bluetooth Device (Personal Area Network)")
    AdapterType type = AdapterType::Other;
    std::vector<std::uint8_t> mac;  // physical address as the adapter reports it; 6 bytes for Ethernet and Wi-Fi
    std::vector<Ipv4Address> ipv4;  // in the order the adapter lists them; empty when it has none
    AdapterStatus status = AdapterStatus::Down;
    std::uint32_t index = 0;  // the system's interface index; 0 for simulated adapters
    bool simulated = false;   // added by the simulated world, not present on this machine
};

// The start-up note about names in HARBO_ADAPTERS that are no network adapter of this machine (a
// misspelt "eht0" would quietly meet no phone): one line naming them and the adapters there are,
// or empty when every name is present. sysClassNet: where the kernel lists the adapters.
std::string absentAdapterNote(const std::vector<std::string>& names,
                              const std::filesystem::path& sysClassNet = "/sys/class/net");

class IAdapters {
public:
    virtual ~IAdapters() = default;
    // Every adapter of the PC, in the system's order. 0 on success, else the system error code
    // of the failed read (out is then left empty).
    virtual std::uint32_t listAdapters(std::vector<AdapterInfo>& out) = 0;
};

}  // namespace platform
