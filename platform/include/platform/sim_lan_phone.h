#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::sim {

// A phone on the LAN (a network namespace of a test's own, or an address of 127.0.0.0/8): its
// discovery socket, bound to the group's port and joined to the group on the phone's own address,
// TCP connections made from that address and a TCP listener on it.
class SimLanPhone {
public:
    SimLanPhone(std::string address, std::string group, std::uint16_t port);
    ~SimLanPhone();
    SimLanPhone(const SimLanPhone&) = delete;
    SimLanPhone& operator=(const SimLanPhone&) = delete;

    bool ok() const { return ok_; }
    // One datagram to the group.
    bool multicast(const std::string& bytes) const;
    // The next datagram from the given sender (others are skipped); nullopt after the time-out.
    std::optional<std::string> receiveFrom(const std::string& sender,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The next datagram from anyone but the phone itself, waiting at most timeout; nullopt when none.
    std::optional<std::string> receiveFromOther(std::chrono::milliseconds timeout) const;
    // A TCP connection from the phone's address; -1 when refused.
    int connectTo(const std::string& address, std::uint16_t port) const;
    // A listening TCP socket on the phone's address; -1 when the port is taken.
    int listenOn(std::uint16_t port) const;

private:
    std::string address_;
    std::string group_;
    std::uint16_t port_;
    int fd_ = -1;
    bool ok_ = false;
};

// A listening TCP socket on address:port (close-on-exec, backlog 4); -1 when it cannot be had.
int listenTcpOn(const std::string& address, std::uint16_t port);

}  // namespace platform::sim
