/*
 * Sets up a UDP multicast socket for one IPv4 address, multicasts the PC's advert through it and
 * hands each accepted datagram to handleDatagram. createSocket turns the address into an interface
 * index, which steers the group membership and the outgoing traffic and later decides which
 * received datagrams receiveSSDP keeps. Sending and receiving both depend on bound_, so after a
 * failed bind they do nothing until a later bindPort succeeds. closeSocket clears that flag
 * together with the descriptor.
 */
#include "SSDPSocket/SSDPSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace {

constexpr const char* kDefaultGroup = "239.255.255.250";

std::string addressText(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The interface that carries this IPv4 address (network order), 0 when none does.
unsigned interfaceOf(std::uint32_t address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return 0;
    unsigned index = 0;
    // A label whose index cannot be found leaves index at 0, so the search goes on to the next
    // entry.
    for (ifaddrs* i = list; i && index == 0; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != address) continue;
        // An address label ("lo:1") names its interface before the colon.
        std::string name = i->ifa_name;
        if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        index = ::if_nametoindex(name.c_str());
    }
    ::freeifaddrs(list);
    return index;
}

// Leaves errno as setsockopt set it, for the caller's log line.
bool setIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

SSDPSocket::SSDPSocket(std::uint32_t address) { createSocket(address); }

SSDPSocket::~SSDPSocket() { closeSocket(); }

void SSDPSocket::createSocket(std::uint32_t address) {
    // Also clears bound_; otherwise bindPort would take the new descriptor for one already bound.
    closeSocket();
    const auto& settings = platform::current().settings;
    const std::string addressName = addressText(in_addr{address});

    group_ = {};
    group_.sin_family = AF_INET;
    group_.sin_port = htons(settings.portSsdp);
    if (::inet_pton(AF_INET, settings.ssdpGroup.c_str(), &group_.sin_addr) != 1) {
        OSKO_LOG(2, "ssdp group %s is not an IPv4 address, using %s", platform::quotedSetting(settings.ssdpGroup).c_str(),
                 kDefaultGroup);
        ::inet_pton(AF_INET, kDefaultGroup, &group_.sin_addr);
    }
    // Kept as a member because later bindPort calls bind to it again and port() reads it.
    local_ = {};
    local_.sin_family = AF_INET;
    local_.sin_port = htons(settings.portSsdp);
    local_.sin_addr.s_addr = htonl(INADDR_ANY);

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        OSKO_LOG(2, "create udp socket fail ... %s, error %d", addressName.c_str(), errno);
        return;
    }
    // With index 0 the kernel picks the interface by imr_address in the two requests below, and
    // receiveSSDP filters nothing by interface.
    ifIndex_ = interfaceOf(address);
    if (ifIndex_ == 0) OSKO_LOG(2, "no interface carries %s ...", addressName.c_str());

    // The sockets of all adapters share the port.
    if (!setIntOption(fd_, SOL_SOCKET, SO_REUSEADDR, 1)) OSKO_LOG(2, "set reuse fail ... %d", errno);
    if (!setIntOption(fd_, SOL_SOCKET, SO_BROADCAST, 1)) OSKO_LOG(2, "set udp broadcast fail ... %d", errno);
    // Address reuse has to be set before this bind to count. A failure does not end the setup: the
    // options and the membership below still apply, so a later successful bindPort is all that is
    // missing.
    if (!bindPort()) {
        // Logging may change errno, so the bind's error is saved and put back.
        const int error = errno;
        OSKO_LOG(2, "udp bind fail ... %s:%u, error %d", addressName.c_str(), settings.portSsdp, error);
        errno = error;
    }
    // Only the groups this socket joined, and the interface each datagram came in on.
    if (!setIntOption(fd_, IPPROTO_IP, IP_MULTICAST_ALL, 0)) OSKO_LOG(2, "multicast all fail ... %d", errno);
    // receiveSSDP relies on this: without the packet info arrivedOn stays -1, and with a known
    // interface every datagram would be dropped.
    if (!setIntOption(fd_, IPPROTO_IP, IP_PKTINFO, 1)) OSKO_LOG(2, "packet info fail ... %d", errno);
    // The PC also hears its own adverts (and drops them).
    if (!setIntOption(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, 1)) OSKO_LOG(2, "multicast loopback fail ... %d", errno);

    ip_mreqn membership{};
    membership.imr_multiaddr = group_.sin_addr;
    membership.imr_address.s_addr = address;
    membership.imr_ifindex = static_cast<int>(ifIndex_);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        OSKO_LOG(2, "add ip membership fail ... %s, error %d", addressName.c_str(), errno);
    }
    ip_mreqn outgoing{};
    outgoing.imr_address.s_addr = address;
    outgoing.imr_ifindex = static_cast<int>(ifIndex_);
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) {
        OSKO_LOG(2, "multicast interface fail ... %s, error %d", addressName.c_str(), errno);
    }
}

bool SSDPSocket::bindPort() {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    // Binding a socket that already has its port fails with EINVAL, so a successful bind is
    // remembered and not repeated.
    if (!bound_) bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) == 0;
    return bound_;
}

std::string SSDPSocket::groupAddress() const { return addressText(group_.sin_addr); }

void SSDPSocket::closeSocket() {
    bound_ = false;
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Makes a second close harmless: the old number may by then belong to another open file.
    fd_ = -1;
}

void SSDPSocket::sendResponse(const std::string& deviceName, const std::string& deviceId, std::string account,
                              std::string openId) {
    // Unbound, a send would take a port of the system's choosing: the PC's adverts come from the
    // discovery port.
    if (!bound_) return;
    auto& p = platform::current();
    const std::tm local = platform::toLocalTime(p.clock.wallNow());
    // The advert carries portLan, the TCP port phones connect to, while the datagram itself goes
    // to the discovery port held in group_.
    const std::string text = buildResponse(deviceName, deviceId, account, openId, p.settings.portLan, local);
    if (::sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group_),
                 sizeof group_) < 0) {
        OSKO_LOG(1, "ssdp send fail ... error %d", errno);
    }
}

void SSDPSocket::receiveSSDP(std::string pcOpenId) {
    if (!bound_) return;
    std::vector<char> buffer(kReceiveBufferSize);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    // Interrupted reads and dropped datagrams use up turns too, so a pass makes at most 256
    // recvmsg calls.
    for (int count = 0; count < kMaxDatagramsPerPass; ++count) {
        sockaddr_in from{};
        iovec io{buffer.data(), buffer.size()};
        // recvmsg overwrites the lengths and flags in this header, so it is built afresh for each
        // datagram.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nothing waits any more (or the socket failed): the pass is over
        }
        if (ifIndex_ != 0) {
            // No interface has index -1, so a datagram without packet info fails the comparison
            // below.
            int arrivedOn = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    // Copied out because CMSG_DATA is not guaranteed to be aligned for in_pktinfo.
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrivedOn = info.ipi_ifindex;
                }
            }
            // Another adapter's traffic: its own socket reads it.
            if (arrivedOn != static_cast<int>(ifIndex_)) continue;
        }
        const std::string sender = addressText(from.sin_addr);
        // A 3000-byte datagram arrives as n = 2048 with this flag set and its rest lost; one of
        // exactly 2048 bytes passes.
        if (msg.msg_flags & MSG_TRUNC) {
            OSKO_LOG(2, "ssdp datagram from %s longer than %zu bytes dropped", sender.c_str(), kReceiveBufferSize);
            continue;
        }
        // An empty UDP datagram is valid and does not mean the end of the data, so the pass goes
        // on.
        if (n == 0) continue;
        // The text ends at its first NUL, never beyond the bytes received.
        std::string_view text(buffer.data(), static_cast<std::size_t>(n));
        if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
        handleDatagram(text, sender, pcOpenId);
    }
    // Reached only when all turns are used; an emptied queue returns from inside the loop.
    OSKO_LOG(1, "ssdp pass stopped after %d datagrams", kMaxDatagramsPerPass);
}
