#include "LoopbackSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace platform::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

Fd boundSocket(int type) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw std::runtime_error("socket failed");
    const sockaddr_in a = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    return fd;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

TcpListener TcpListener::open(int backlog) {
    TcpListener l;
    l.fd = boundSocket(SOCK_STREAM);
    if (::listen(l.fd.get(), backlog) != 0) throw std::runtime_error("listen failed");
    l.port = localPort(l.fd.get());
    return l;
}

std::optional<Fd> TcpListener::accept(std::chrono::milliseconds timeout) const {
    if (!waitReadable(fd.get(), timeout)) return std::nullopt;
    Fd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) return std::nullopt;
    return c;
}

ClosedTcpPort ClosedTcpPort::open() {
    ClosedTcpPort p;
    p.fd = boundSocket(SOCK_STREAM);
    p.port = localPort(p.fd.get());
    return p;
}

Fd connectTcp(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> receiveSome(int fd, std::chrono::milliseconds timeout, std::size_t maxBytes) {
    if (!waitReadable(fd, timeout)) return std::nullopt;
    std::string out(maxBytes, '\0');
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

UdpEndpoint UdpEndpoint::open() {
    UdpEndpoint u;
    u.fd = boundSocket(SOCK_DGRAM);
    u.port = localPort(u.fd.get());
    return u;
}

bool UdpEndpoint::sendTo(std::uint16_t toPort, std::string_view bytes) const {
    const sockaddr_in a = loopback(toPort);
    return ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<UdpEndpoint::Datagram> UdpEndpoint::receive(std::chrono::milliseconds timeout) const {
    if (!waitReadable(fd.get(), timeout)) return std::nullopt;
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return Datagram{std::move(buf), ntohs(from.sin_port)};
}

}  // namespace platform::testing
