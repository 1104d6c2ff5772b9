#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::testing {

// A file descriptor closed when the object goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// Peers for socket tests. Everything binds to 127.0.0.1 on ports the system picks.

// A TCP socket listening on 127.0.0.1.
struct TcpListener {
    Fd fd;
    std::uint16_t port = 0;
    // backlog 0 lets one connection wait in the accept queue; the next connect gets no answer.
    static TcpListener open(int backlog = 16);
    // The next connection; nullopt when none comes within the time-out.
    std::optional<Fd> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

// A TCP port of 127.0.0.1 that refuses connects: bound but not listening, so no other socket gets
// the number while the object lives.
struct ClosedTcpPort {
    Fd fd;
    std::uint16_t port = 0;
    static ClosedTcpPort open();
};

// A blocking TCP connect to 127.0.0.1:port; an invalid Fd on failure.
Fd connectTcp(std::uint16_t port);
// The local port of a bound socket.
std::uint16_t localPort(int fd);

// Sends all bytes on a stream socket; false on failure.
bool sendAll(int fd, std::string_view bytes);
// Waits up to timeout and reads what is there (at most maxBytes). Empty when the peer closed; nullopt
// on time-out or error.
std::optional<std::string> receiveSome(int fd, std::chrono::milliseconds timeout, std::size_t maxBytes = 65536);

// A UDP socket bound to 127.0.0.1.
struct UdpEndpoint {
    Fd fd;
    std::uint16_t port = 0;
    static UdpEndpoint open();
    bool sendTo(std::uint16_t toPort, std::string_view bytes) const;
    struct Datagram {
        std::string bytes;
        std::uint16_t fromPort = 0;
    };
    std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

}  // namespace platform::testing
