#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace platform::networkmanager {

// Whether a name from the bus is one plain kernel interface name (at most 15 bytes, no '/', no
// space or control character, not "." or ".."), fit for a path component and a program's argument.
bool plainInterfaceName(const std::string& name);

// Gives the interface an IPv4 address with its prefix (RTM_NEWADDR over a netlink socket of its
// own), waiting at most `bound` for the kernel's answer. An address the interface holds already
// counts as given. False with the reason otherwise.
bool addInterfaceAddress(const std::string& interfaceName, const std::string& address, int prefix,
                         std::chrono::milliseconds bound, std::string& error);

// The IPv4 address a dnsmasq lease file (its lines "<expiry> <hardware address> <ip> <name>
// <client id>") holds for a hardware address; empty when none.
std::string leaseAddress(const std::string& leases, const std::string& hardwareAddress);

// The DHCP server of a Wi-Fi Direct group: wpa_supplicant serves no addresses and NetworkManager
// leaves alone a group it did not make, so the group owner addresses the group's interface itself
// and runs Debian's dnsmasq as its own child on that interface only, as NetworkManager does for a
// shared connection. The leases are kept in a folder of the service's state that only its account
// may enter. One group at a time; start and stop come from one thread at a time (the Wi-Fi Direct
// backend's own, then its destructor once that thread has ended), addressOf from any.
class GroupDhcp {
public:
    // The Wi-Fi Direct group's network, and the prefix of every network served.
    static constexpr const char* kGroupNetwork = "192.168.49";
    static constexpr int kPrefix = 24;

    struct Options {
        // The dnsmasq program; empty: no DHCP is served (the neighbour table alone gives addresses).
        std::filesystem::path program;
        // The service's state folder; the leases go to its "wfd" folder.
        std::filesystem::path stateFolder;
        // How long dnsmasq has to end after SIGTERM before it is killed.
        std::chrono::milliseconds stopBound{2000};
        // Gives the group's interface its address; netlink (addInterfaceAddress) unless a test says
        // otherwise.
        std::function<bool(const std::string& interfaceName, const std::string& address, int prefix,
                           std::string& error)>
            addressInterface;
        // The first three parts of the /24 network served: the owner is .1 of it, the clients get
        // .10 to .254. Each access point of the service's own has a network of its own.
        std::string network = kGroupNetwork;
    };

    explicit GroupDhcp(Options options);
    ~GroupDhcp();
    GroupDhcp(const GroupDhcp&) = delete;
    GroupDhcp& operator=(const GroupDhcp&) = delete;

    // Addresses the group's interface and starts dnsmasq for it (a server still running for an
    // earlier group is stopped first). False with the reason when DHCP cannot be served; nothing
    // then runs.
    bool start(const std::string& interfaceName, std::string& error);
    // Ends dnsmasq (SIGTERM, SIGKILL after the bound) and collects it; nothing when none runs.
    void stop();
    bool running() const;
    // The address the running group's lease file holds for a hardware address; empty when none.
    std::string addressOf(const std::string& hardwareAddress) const;
    // The lease file of a group's interface.
    std::filesystem::path leaseFile(const std::string& interfaceName) const;

private:
    Options options_;
    mutable std::mutex mutex_;
    pid_t pid_ = -1;         // under mutex_
    int pidfd_ = -1;         // under mutex_; -1 where the kernel has no pidfd_open
    std::string interface_;  // under mutex_: the group served
};

}  // namespace platform::networkmanager
