#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::networkmanager {

class ServerChild;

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
// may enter. dnsmasq runs with the service's rights, so it is started as every program the service
// runs for itself is (startJudgedProgram): judged with the environment it runs with, and only the
// file judged runs; one that an account other than root and the service's own could change or
// choose is not started. One group at a time; start and stop come from one thread at a time (the
// Wi-Fi Direct backend's own, then its destructor once that thread has ended), addressOf from any.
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
    // earlier group is stopped first). False with the reason, one line, when DHCP cannot be served
    // (a program refused: "the DHCP server <program> is not started: <what is at fault> (...)");
    // nothing then runs.
    bool start(const std::string& interfaceName, std::string& error);
    // Whether a DHCP server is configured at all (Options::program), for the caller to tell a
    // start that failed from one that was never meant to serve.
    bool configured() const { return !options_.program.empty(); }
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
    std::shared_ptr<ServerChild> server_;  // under mutex_: the running dnsmasq, collected by stop()
    std::string interface_;               // under mutex_: the group served
};

}  // namespace platform::networkmanager
