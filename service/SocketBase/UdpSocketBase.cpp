/*
 * Exchanges datagrams with one IPv4 peer over a socket that is not connected to it. The address is
 * therefore given with every send and compared after every receive. init stores the peer under
 * peerMutex_ before it publishes the socket, and each call takes a lease and then its own copy of
 * the peer. Receives wait in poll rather than in recvfrom, so one deadline covers the whole call.
 */
#include "SocketBase/UdpSocketBase.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "Utils/LogMacros.h"

bool UdpSocketBase::init(const platform::BluetoothAddress& /*address*/, const platform::Guid& /*serviceClass*/) {
    return true;
}

bool UdpSocketBase::init(const std::string& ip, const int& port, const int& /*timeoutSeconds*/) {
    OSKO_LOG(2, "Udpsocket init ip is: %s, port is: %d", ip.c_str(), port);
    if (const int started = osko::startNetworking(); started != 0) {
        OSKO_LOG(2, "Init WSAStartup failed, error code is: %d", started);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        OSKO_LOG(2, "Init Udpsocket failed, error code is: %d", errno);
        return false;
    }
    osko::socketio::limitSendTime(fd);
    {
        // The peer is set before the socket is adopted, so a call that leases the new socket does
        // not read the address from before this init.
        std::lock_guard lock(peerMutex_);
        peer_ = sockaddr_in{};
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
        // An address that does not read gives 255.255.255.255, where nothing can be sent.
        peer_.sin_addr.s_addr = ::inet_addr(ip.c_str());
    }
    socket_.adopt(fd);
    return true;
}

bool UdpSocketBase::close() {
    if (socket_.isOpen()) {
        OSKO_LOG(2, "Udpsocket close =================! ");
        if (socket_.close()) osko::stopNetworking();
    }
    return true;
}

sockaddr_in UdpSocketBase::peer() const {
    // Copying under the lock keeps address and port from the same init together while another
    // thread replaces them.
    std::lock_guard lock(peerMutex_);
    return peer_;
}

bool UdpSocketBase::sendMsg(const char* data, const int& length) {
    const osko::SocketHandle::Lease s = socket_.lease();
    // A length of 0 passes, unlike in the TCP class: it sends an empty datagram, which is valid in
    // UDP.
    if (!s || !data || length < 0) {
        OSKO_LOG(2, "Udpsocket sendMsg failed, error code is: %d", !s ? EBADF : EINVAL);
        return false;
    }
    const sockaddr_in to = peer();
    ssize_t n;
    do {
        n = ::sendto(s->fd(), data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        OSKO_LOG(2, "Udpsocket sendMsg failed, error code is: %d", errno);
        return false;
    }
    return true;
}

bool UdpSocketBase::recvMsg(const int& timeoutSeconds, char* buffer, const int& size, int& /*flag*/) {
    const osko::SocketHandle::Lease s = socket_.lease();
    if (!s || !buffer || size < 0) {
        OSKO_LOG(2, "Udpsocket recvMsg failed, error code is: %d", !s ? EBADF : EINVAL);
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeoutSeconds > 0;
    // Set once, before the loop, so dropped datagrams do not extend the wait: with 5 seconds
    // allowed and a stranger's datagram after 3, 2 seconds remain.
    const auto deadline = Clock::now() + std::chrono::seconds(std::clamp(timeoutSeconds, 0, INT_MAX / 1000));
    const sockaddr_in expected = peer();
    while (true) {
        // poll takes -1 as no limit, which is what a time-out of 0 or less asks for.
        int wait = -1;
        if (bounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<long long>(0, left));
        }
        pollfd p{s->fd(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            OSKO_LOG(2, "Udpsocket recvMsg failed, error code is: %d", r == 0 ? ETIMEDOUT : errno);
            return false;
        }
        // Tested before reading, so a datagram still queued when the socket was shut down is not
        // delivered.
        if (p.revents & POLLHUP) {
            // Shut down by close() from another thread.
            OSKO_LOG(2, "Udpsocket recvMsg failed, error code is: %d", ECONNABORTED);
            return false;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // poll can report a datagram that the kernel then discards, for instance for a bad
        // checksum. MSG_DONTWAIT turns that into EAGAIN and another pass, where a blocking read
        // could outlast the deadline.
        const ssize_t n = ::recvfrom(s->fd(), buffer, static_cast<std::size_t>(size), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            OSKO_LOG(2, "Udpsocket recvMsg failed, error code is: %d", errno);
            return false;
        }
        // Both sides are in network byte order and compare directly. The datagram is already in
        // buffer by now, so after a false return the buffer may hold another sender's bytes.
        if (from.sin_family == AF_INET && from.sin_port == expected.sin_port &&
            from.sin_addr.s_addr == expected.sin_addr.s_addr) {
            // n can equal size, so the buffer needs size + 1 bytes.
            buffer[n] = '\0';
            return true;
        }
        // Anyone else's datagram is dropped; the wait goes on for the peer's.
    }
}

bool UdpSocketBase::isClosed() { return !socket_.isOpen(); }

std::string UdpSocketBase::typeName() { return "udp"; }
