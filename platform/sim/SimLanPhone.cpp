/*
 * Plays a phone on the LAN under its own IPv4 address. The constructor opens one UDP socket, bound
 * to the port on all addresses and joined to the multicast group; multicast() sends on it and both
 * receive methods read from it. TCP goes separately: connectTo() and listenOn() hand out a new
 * descriptor that the caller must close, or -1 on failure.
 */
#include "platform/sim_lan_phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::sim {
namespace {

sockaddr_in socketAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

SimLanPhone::SimLanPhone(std::string address, std::string group, std::uint16_t port)
    : address_(std::move(address)), group_(std::move(group)), port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1, off = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Multicast datagrams are addressed to the group, so a socket bound to address_ alone would
    // not get them; address_ only picks the interface further down.
    const sockaddr_in any = socketAddress("0.0.0.0", port_);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    ip_mreq join{};
    ::inet_pton(AF_INET, group_.c_str(), &join.imr_multiaddr);
    ::inet_pton(AF_INET, address_.c_str(), &join.imr_interface);
    // The steps chained through ok_ each run only if those before succeeded, so one failure leaves
    // it false.
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface, sizeof join.imr_interface) == 0;
}

SimLanPhone::~SimLanPhone() { ::close(fd_); }

bool SimLanPhone::multicast(const std::string& bytes) const {
    const sockaddr_in group = socketAddress(group_, port_);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> SimLanPhone::receiveFrom(const std::string& sender, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        // Polling in slices of 50 ms lets the deadline be checked in between; a timeout of 120 ms
        // without traffic ends after about 150.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // A datagram from another sender is read and dropped, so a later receive will not see it.
        if (n >= 0 && sender == text) return std::string(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<std::string> SimLanPhone::receiveFromOther(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    // The wait happens once: if it wakes for the phone's own datagrams only, the loop drains them
    // and the answer is nullopt, even with time left.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Everything waiting is read: the phone's own datagrams come back to it through the loop.
    char buffer[4096];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length)) >= 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        if (address_ != text) return std::string(buffer, static_cast<std::size_t>(n));
        // recvfrom overwrites length, so it is set back before the next call.
        length = sizeof from;
    }
    return std::nullopt;
}

int SimLanPhone::connectTo(const std::string& address, std::uint16_t port) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to address_ with port 0 makes the peer see this phone's address as the source, on a
    // port the kernel picks.
    const sockaddr_in local = socketAddress(address_, 0);
    const sockaddr_in peer = socketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int SimLanPhone::listenOn(std::uint16_t port) const { return listenTcpOn(address_, port); }

int listenTcpOn(const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = socketAddress(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace platform::sim
