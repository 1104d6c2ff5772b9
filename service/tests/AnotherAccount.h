#pragma once

// A program of another account of this PC that talks to the command server: a child process that
// takes the account's ids, then posts one request over TCP to 127.0.0.1. Needs root to take them:
// a test of it skips without root through HARBO_SKIP_NEEDING (RequiredSkip.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "RequiredSkip.h"

namespace anotheraccount {

// The account the tests act as another local user with (nobody's).
inline constexpr std::uint32_t kNobody = 65534;

// Sends the request bytes from a child process running under uid and gid; the reply's bytes, or
// empty when none came. After the fork the child makes system calls only (the test has threads).
inline std::string postAs(std::uint32_t uid, std::uint32_t gid, std::uint16_t port, const std::string& request) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    if (pid == 0) {
        ::close(out[0]);
        const gid_t groups[] = {gid};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
            ::_exit(2);
        }
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(s, buffer, sizeof buffer)) > 0) {
            if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reply;
}

// A child process of another account that runs a body of system calls only (the test has
// threads) and then ends. It writes bytes of report to the parent (readReport) and is told to end
// by the parent closing its control pipe (finish, or this object's end).
class AccountChild {
public:
    // body(report, control) runs in the child under uid and gid.
    template <typename Body>
    AccountChild(std::uint32_t uid, std::uint32_t gid, Body body) {
        int report[2];
        int control[2];
        if (::pipe(report) != 0) return;
        if (::pipe(control) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of the test's but its two pipe ends: a copy of a server's socket held here
            // would keep connections open that the server closes.
            keepOnly(report[1], control[0]);
            const gid_t groups[] = {gid};
            if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
                ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
                ::_exit(2);
            }
            body(report[1], control[0]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(control[0]);
        report_ = report[0];
        control_ = control[1];
    }
    ~AccountChild() { finish(); }
    AccountChild(AccountChild&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          report_(std::exchange(other.report_, -1)),
          control_(std::exchange(other.control_, -1)) {}
    AccountChild(const AccountChild&) = delete;
    AccountChild& operator=(const AccountChild&) = delete;

    // The child's next report byte within timeout; -1 when none came (or the child ended).
    int readReport(std::chrono::milliseconds timeout) {
        pollfd p{report_, POLLIN, 0};
        if (report_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
        unsigned char c = 0;
        return ::read(report_, &c, 1) == 1 ? c : -1;
    }
    // Tells the child to end; its last report byte (-1 for none); waits for it.
    int finish() {
        if (pid_ <= 0) return -1;
        ::close(control_);
        int last = -1;
        for (int c; (c = readReport(std::chrono::seconds(30))) >= 0;) last = c;
        ::close(report_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return last;
    }

    // In the child: whether the parent has told it to end, waiting at most ms for that.
    static bool toldToEnd(int control, int ms) {
        pollfd p{control, POLLIN, 0};
        return ::poll(&p, 1, ms) != 0;
    }
    // Closes every descriptor from 3 up but a and b.
    static void keepOnly(int a, int b) {
        const unsigned lo = static_cast<unsigned>(a < b ? a : b);
        const unsigned hi = static_cast<unsigned>(a < b ? b : a);
        auto closeRange = [](unsigned from, unsigned to) {
            if (from > to) return;
            if (::syscall(SYS_close_range, from, to, 0) == 0) return;
            for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(static_cast<int>(fd));
        };
        closeRange(3, lo - 1);
        closeRange(lo + 1, hi - 1);
        closeRange(hi + 1, ~0u);
    }
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int control_ = -1;
};

// A program of another account that tries to listen on address:port (an IPv4 address, 127.0.0.1
// unless given; with address reuse, as an attacker would), again and again (pauseMs apart), until
// it has the port or is told to end; once it has it, it listens until told to end. Reports 'R' when
// it runs under the account, 'T' once it took the port.
inline AccountChild takePort(std::uint32_t uid, std::uint32_t gid, std::uint16_t port, int pauseMs = 1,
                             const char* address = "127.0.0.1") {
    sockaddr_in a = AccountChild::loopback(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return AccountChild(uid, gid, [a, pauseMs](int report, int control) {
        const char running = 'R';
        if (::write(report, &running, 1) != 1) return;
        for (;;) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0) {
                const char took = 'T';
                if (::write(report, &took, 1) != 1) return;
                AccountChild::toldToEnd(control, -1);
                return;
            }
            ::close(s);
            if (AccountChild::toldToEnd(control, pauseMs)) return;
        }
    });
}

// A program of another account that opens count (at most 64) connections to 127.0.0.1:port, sends
// firstBytes on each and holds them. Reports 'R' once all are open; when told to end, reports how
// many of them the other side had closed.
inline AccountChild holdConnections(std::uint32_t uid, std::uint32_t gid, std::uint16_t port, int count,
                                    const std::string& firstBytes) {
    return AccountChild(uid, gid, [port, count, &firstBytes](int report, int control) {
        int fds[64];
        const int n = count < 64 ? count : 64;
        const sockaddr_in a = AccountChild::loopback(port);
        for (int i = 0; i < n; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
                ::send(fds[i], firstBytes.data(), firstBytes.size(), MSG_NOSIGNAL) < 0) {
                ::_exit(3);
            }
        }
        const char ready = 'R';
        if (::write(report, &ready, 1) != 1) return;
        AccountChild::toldToEnd(control, -1);
        char closed = 0;
        for (int i = 0; i < n; ++i) {
            pollfd p{fds[i], POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) > 0 && ::recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0) ++closed;
        }
        if (::write(report, &closed, 1) != 1) return;
    });
}

// A program of another account that serves HTTP on 127.0.0.1:port as a PC client would: it reads
// each request whole (its head, then as many body bytes as its Content-Length says), answers it
// with status 200 and answerBody, and closes the connection. Reports 'R' once it listens. When told
// to end, it reads what still waits in its queue too, and reports how many bytes it was sent in all
// (at most 255: the byte finish() returns; 0 means nothing reached it).
inline AccountChild serveHttp(std::uint32_t uid, std::uint32_t gid, std::uint16_t port, const std::string& answerBody) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(answerBody.size()) + "\r\nConnection: close\r\n\r\n" + answerBody;
    return AccountChild(uid, gid, [port, response](int report, int control) {
        const sockaddr_in a = AccountChild::loopback(port);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) {
            ::_exit(3);
        }
        const char running = 'R';
        if (::write(report, &running, 1) != 1) return;
        unsigned long received = 0;
        char buffer[65536];
        for (;;) {
            pollfd p[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) break;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The head, then the body its Content-Length announces (or what comes within 10 s).
            std::size_t have = 0;
            for (;;) {
                pollfd in{c, POLLIN, 0};
                if (::poll(&in, 1, 10000) <= 0) break;
                const ssize_t n = ::read(c, buffer + have, sizeof buffer - have);
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
                received += static_cast<unsigned long>(n);
                const void* end = ::memmem(buffer, have, "\r\n\r\n", 4);
                if (!end) continue;
                const std::size_t head = static_cast<std::size_t>(static_cast<const char*>(end) - buffer) + 4;
                std::size_t length = 0;
                if (const char* field = static_cast<const char*>(::memmem(buffer, head, "Content-Length: ", 16))) {
                    for (const char* d = field + 16; *d >= '0' && *d <= '9'; ++d) length = length * 10 + static_cast<std::size_t>(*d - '0');
                }
                if (have >= head + length || have == sizeof buffer) break;
            }
            if (::write(c, response.data(), response.size()) < 0) {
                // the client is gone; nothing more to do for it
            }
            ::close(c);
        }
        // Connections still waiting in the queue: whatever they were sent counts too.
        ::fcntl(listener, F_SETFL, O_NONBLOCK);
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) received += static_cast<unsigned long>(n);
            ::close(c);
        }
        const unsigned char count = received > 255 ? 255 : static_cast<unsigned char>(received);
        if (::write(report, &count, 1) != 1) return;
    });
}

// The datagram that ends receiveDatagrams: every datagram sent before it has come (or is lost).
inline constexpr char kLastDatagram[] = "last datagram";

// Where receiveDatagrams binds: an address of either family (for IPv6 with IPV6_V6ONLY as given),
// bound to a device (SO_BINDTODEVICE) when one is named, with address reuse (as an attacker sharing
// a port would) unless told otherwise.
struct DatagramBind {
    const char* address = "127.0.0.1";
    bool v6only = false;
    const char* device = nullptr;
    bool reuse = true;
};

// A program of another account with a datagram socket on port, bound as bind says. Reports 'R'
// once bound, 'D' for each datagram it receives and 'E' when kLastDatagram comes; then it ends, as
// it does when told to (finish: it first reads what still waits for it, and reports it so) or after
// 30 s without a datagram.
inline AccountChild receiveDatagrams(std::uint32_t uid, std::uint32_t gid, std::uint16_t port,
                                     DatagramBind bind = {}) {
    // Everything the child needs is made before the fork: the test has threads.
    sockaddr_storage where{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, bind.address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, bind.address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    const std::string device = bind.device ? bind.device : "";
    return AccountChild(uid, gid, [where, length, device, bind](int report, int control) {
        const int s = ::socket(where.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        const int v6only = bind.v6only ? 1 : 0;
        if (s < 0 || (bind.reuse && ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
            (where.ss_family == AF_INET6 && ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
            (!device.empty() &&
             ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size() + 1)) != 0) ||
            ::bind(s, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
            ::_exit(3);
        }
        const char running = 'R';
        if (::write(report, &running, 1) != 1) return;
        char buffer[2048];
        for (;;) {
            pollfd in[2] = {{s, POLLIN, 0}, {control, POLLIN, 0}};
            if (::poll(in, 2, 30000) <= 0) return;
            const bool told = in[1].revents != 0;
            const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                if (told) return;  // nothing waits any more
                continue;
            }
            const bool last = n == static_cast<ssize_t>(sizeof kLastDatagram - 1) &&
                              std::memcmp(buffer, kLastDatagram, sizeof kLastDatagram - 1) == 0;
            const char seen = last ? 'E' : 'D';
            if (::write(report, &seen, 1) != 1 || last) return;
        }
    });
}

}  // namespace anotheraccount
