/*
 * Opens TCP connections with a bounded wait and moves bytes over them, the descriptor being held
 * in socket_. A single connect puts its socket into socket_ before dialing, so that close() from
 * another thread can reach it. The parallel connect instead lists its sockets in dialing_ and
 * hands over only the winner. Sends and receives take a lease first, which keeps the descriptor
 * number valid until they return. dialMutex_ orders the parallel connect against cancel().
 */
#include "SocketBase/TcpSocketBase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "Utils/LogMacros.h"

namespace {

// Changes only O_NONBLOCK and writes the other status flags back as they were read.
bool setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// Waits for a non-blocking connect to finish. 0 when connected, else the reason it is not.
int awaitConnect(int fd, int timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    // The upper bound keeps the wait within poll's int milliseconds: INT_MAX / 1000 is 2147483
    // seconds, or 2147483000 ms. A negative time-out becomes 0, which polls once without waiting.
    const auto deadline = Clock::now() + std::chrono::seconds(std::clamp(timeoutSeconds, 0, INT_MAX / 1000));
    while (true) {
        // Worked out again on each pass, so a poll interrupted by a signal goes on with the time
        // that is left, not with a fresh time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
        if (r == 0) return ETIMEDOUT;
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Writable is not enough: a refused connect reports itself as writable too.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
        if (soError != 0) return soError;
        // An event with neither a socket error nor POLLOUT, such as a bare hang-up, counts as an
        // aborted connect.
        if (p.revents & POLLOUT) return 0;
        return ECONNABORTED;
    }
}

}  // namespace

bool TcpSocketBase::init(const platform::BluetoothAddress& /*address*/, const platform::Guid& /*serviceClass*/) {
    return true;
}

bool TcpSocketBase::init(const std::string& ip, const int& port, const int& timeoutSeconds) {
    OSKO_LOG(2, "Tcpsocket init ip is: %s, port is: %d", ip.c_str(), port);
    if (socket_.isOpen()) {
        OSKO_LOG(2, "clientSocket is already! ");
        return true;
    }
    osko::startNetworking();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        OSKO_LOG(2, "connect server error: %ld", static_cast<long>(errno));
        return false;
    }
    // Adopted before the connect so that close() in another thread can shut the attempt down. The
    // lease held here keeps the number from being reused while connect and poll still work on it.
    const osko::SocketHandle::Lease lease = socket_.adopt(fd);
    osko::socketio::limitSendTime(fd);

    // Non-blocking mode makes connect return EINPROGRESS at once, which leaves the waiting to
    // awaitConnect and its deadline.
    if (!setBlocking(fd, false)) OSKO_LOG(2, "ioctlsocket1 failed with error: %ld", static_cast<long>(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    addr.sin_addr.s_addr = ::inet_addr(ip.c_str());
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) error = errno;
    // The mode can go back already, because a connect under way continues regardless of the flag
    // and poll does the waiting. Doing it here covers success and failure alike.
    if (!setBlocking(fd, true)) OSKO_LOG(2, "ioctlsocket2 failed with error: %ld", static_cast<long>(errno));
    // EINTR is treated like EINPROGRESS: an interrupted connect carries on in the kernel, and
    // calling connect again would not restart it.
    if (error == EINPROGRESS || error == EINTR) error = awaitConnect(fd, timeoutSeconds);
    if (error == 0) return true;

    OSKO_LOG(2, "connect server error: %ld", static_cast<long>(error));
    // Another thread may have closed the object meanwhile; then nothing is left to close here.
    if (socket_.closeIf(lease)) osko::stopNetworking();
    return false;
}

bool TcpSocketBase::close() {
    if (socket_.isOpen()) {
        OSKO_LOG(2, "Tcpsocket close =================! ");
        // When two threads close at once, only one gets true from the handle, so stopNetworking
        // runs once for each socket let go.
        if (socket_.close()) osko::stopNetworking();
    }
    return true;
}

bool TcpSocketBase::sendMsg(const char* data, const int& length) {
    const osko::SocketHandle::Lease s = socket_.lease();
    if (!s) {
        OSKO_LOG(2, "Tcpsocket is null ");
        return false;
    }
    // The kernel may take only part of the data, and true does not say how much went. Null data or
    // a length of 0 or less skips the send and ends as a failure.
    const long sent = (data && length > 0) ? osko::socketio::sendSome(s->fd(), data, static_cast<std::size_t>(length)) : 0;
    if (sent > 0) return true;
    OSKO_LOG(2, "Tcpsocket send data failed!");
    return false;
}

bool TcpSocketBase::recvMsg(const int& timeoutSeconds, char* buffer, const int& size, int& errorCode) {
    return recvBytes(timeoutSeconds, buffer, size, errorCode) > 0;
}

long TcpSocketBase::recvBytes(const int& timeoutSeconds, char* buffer, const int& size, int& errorCode) {
    const osko::SocketHandle::Lease s = socket_.lease();
    if (!s) {
        OSKO_LOG(2, "Tcpsocket is null ");
        return -1;
    }
    if (!buffer || size < 0) {
        errorCode = EINVAL;
        return -1;
    }
    // A refused time-out is only logged; the receive then runs with whatever time-out the socket
    // had before.
    if (!osko::socketio::setReceiveTimeout(s->fd(), timeoutSeconds)) {
        OSKO_LOG(2, "setsockopt for SO_RCVTIMEO failed with error: %u", static_cast<unsigned>(errno));
    }
    const long n = osko::socketio::receiveSome(s->fd(), buffer, static_cast<std::size_t>(size));
    if (n > 0) {
        // The terminator comes after the data: a full read of size bytes writes buffer[size], so
        // the caller's buffer needs size + 1 bytes.
        buffer[n] = '\0';
        return n;
    }
    if (n == 0) {
        errorCode = 0;
        return 0;
    }
    // On a blocking socket EAGAIN means that SO_RCVTIMEO ran out, hence the translation to
    // ETIMEDOUT.
    errorCode = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    return -1;
}

bool TcpSocketBase::adopt(int fd) {
    // On false the descriptor is neither kept nor closed, so it still belongs to the caller.
    if (fd < 0 || socket_.isOpen()) return false;
    const osko::SocketHandle::Lease lease = socket_.adopt(fd);
    osko::socketio::limitSendTime(lease->fd());
    return true;
}

bool TcpSocketBase::connectFirst(const std::vector<std::string>& ips, int port, int timeoutSeconds,
                                 std::string& connected) {
    using Clock = std::chrono::steady_clock;
    if (socket_.isOpen() || ips.empty()) return false;
    struct Dial {
        int fd;
        std::string ip;
    };
    std::vector<Dial> dials;
    // Removes one dial from the watched list before its descriptor is closed, so a cancel never
    // shuts down a number that another socket took over.
    const auto drop = [this](int fd) {
        {
            std::lock_guard lock(dialMutex_);
            dialing_.erase(std::remove(dialing_.begin(), dialing_.end(), fd), dialing_.end());
        }
        ::close(fd);
    };
    const auto dropAll = [&] {
        for (const Dial& d : dials) drop(d.fd);
        dials.clear();
    };
    for (const std::string& ip : ips) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
        // Text that is not a dotted IPv4 address is skipped. If no address gets as far as a dial,
        // the wait below is not entered and the call fails at once.
        if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
        if (fd < 0) {
            OSKO_LOG(2, "connect server error: %ld", static_cast<long>(errno));
            // Without a further descriptor the remaining addresses are given up, but the dials
            // already started still compete.
            break;
        }
        {
            // Testing the flag and listing the socket under one lock leaves cancel() no gap:
            // either it finds the socket in dialing_ and shuts it down, or the flag is seen here.
            std::lock_guard lock(dialMutex_);
            if (cancelled_) {
                ::close(fd);
                break;
            }
            dialing_.push_back(fd);
        }
        dials.push_back({fd, ip});
        OSKO_LOG(2, "Tcpsocket init ip is: %s, port is: %d", ip.c_str(), port);
        // A connect that succeeds at once stays in dials as well; the poll below reports it
        // writable and it wins there.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
            errno != EINTR) {
            OSKO_LOG(2, "connect server error: %ld", static_cast<long>(errno));
            drop(fd);
            dials.pop_back();
        }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(std::clamp(timeoutSeconds, 0, INT_MAX / 1000));
    int winner = -1;
    while (winner < 0 && !dials.empty()) {
        {
            // A cancel() during the poll shuts the sockets down, which wakes it; this test then
            // ends the loop on the next pass.
            std::lock_guard lock(dialMutex_);
            if (cancelled_) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        std::vector<pollfd> polls;
        for (const Dial& d : dials) polls.push_back({d.fd, POLLOUT, 0});
        const int r = ::poll(polls.data(), polls.size(), static_cast<int>(left));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        std::vector<Dial> still;
        for (std::size_t i = 0; i < dials.size(); ++i) {
            // Once there is a winner, the other dials are kept even if they are ready too, so that
            // dropAll closes them. If several are ready in one poll, the earliest in dials wins.
            if (polls[i].revents == 0 || winner >= 0) {
                still.push_back(dials[i]);
                continue;
            }
            // Writable is not enough: a refused connect reports itself as writable too.
            int soError = 0;
            socklen_t len = sizeof soError;
            if (::getsockopt(dials[i].fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0 &&
                (polls[i].revents & POLLOUT) && !(polls[i].revents & (POLLERR | POLLHUP))) {
                winner = dials[i].fd;
                connected = dials[i].ip;
                // The winner is left out of `still`, so dropAll does not close it.
                continue;
            }
            OSKO_LOG(2, "connect server error: %ld", static_cast<long>(soError ? soError : ECONNABORTED));
            drop(dials[i].fd);
        }
        dials = std::move(still);
    }
    if (winner >= 0) {
        // Unlisting the winner, testing the flag and adopting the socket form one step under
        // dialMutex_. A cancel() that came earlier is seen here and the winner is closed; one that
        // comes later finds the socket in socket_ through its own close().
        std::lock_guard lock(dialMutex_);
        dialing_.erase(std::remove(dialing_.begin(), dialing_.end(), winner), dialing_.end());
        if (cancelled_) {
            ::close(winner);
            winner = -1;
        } else {
            setBlocking(winner, true);
            socket_.adopt(winner);
            osko::socketio::limitSendTime(winner);
        }
    }
    dropAll();
    if (winner >= 0) return true;
    // The address may have been written for a winner that a cancel then took away.
    connected.clear();
    return false;
}

void TcpSocketBase::cancel() {
    {
        std::lock_guard lock(dialMutex_);
        cancelled_ = true;
        // A connect under way is ended at once (the kernel drops the half-open connection).
        for (const int fd : dialing_) ::shutdown(fd, SHUT_RDWR);
    }
    close();
}

bool TcpSocketBase::isClosed() { return !socket_.isOpen(); }

std::string TcpSocketBase::typeName() { return "tcp"; }
