#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "TestPlatform.h"
#include "platform/local_peer.h"
#include "platform/processes.h"

using platform::testing::waitUntil;

namespace {

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};

Endpoint localOf(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        return {text, ntohs(a6->sin6_port)};
    }
    const auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    return {text, ntohs(a4->sin_port)};
}

// A listening socket on a loopback address; -1 when the machine has no such address.
int listenOn(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int ok = -1;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (ok != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTo(int listener) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), n) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The server's view of a connection: who is at the other end, as the command server asks.
std::optional<std::uint32_t> ownerSeenBy(int accepted) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&a), &n);
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (a.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        port = ntohs(a6->sin6_port);
    } else {
        const auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
        port = ntohs(a4->sin_port);
    }
    const Endpoint own = localOf(accepted);
    return platform::localTcpPeerOwner(text, port, own.address, own.port);
}

}  // namespace

TEST(LocalPeer, TheOwnerOfALiveLoopbackConnectionOnEitherFamily) {
    for (const int family : {AF_INET, AF_INET6}) {
        const int listener = listenOn(family);
        if (listener < 0) continue;  // no IPv6 loopback here
        const int client = connectTo(listener);
        ASSERT_GE(client, 0);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(ownerSeenBy(accepted), ::geteuid()) << family;
        ::close(client);
        ::close(accepted);
        ::close(listener);
    }
}

TEST(LocalPeer, AnotherAccountsConnectionIsThatAccounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "a connection of another account needs root";
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    const int listener = listenOn(AF_INET);
    ASSERT_GE(listener, 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: the child connects as nobody and holds the connection.
        if (::syscall(SYS_setresgid, nobody.gid, nobody.gid, nobody.gid) != 0 ||
            ::syscall(SYS_setresuid, nobody.uid, nobody.uid, nobody.uid) != 0)
            ::_exit(1);
        const int fd = connectTo(listener);
        const char one = fd >= 0 ? '1' : '0';
        if (::write(ready[1], &one, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(got, '1');
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(ownerSeenBy(accepted), nobody.uid);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(accepted);
    ::close(listener);
}

TEST(LocalPeer, NoOwnerWithoutAProgramsLiveConnection) {
    const int listener = listenOn(AF_INET);
    ASSERT_GE(listener, 0);
    const Endpoint server = localOf(listener);

    // A peer that has closed its end: its socket is the kernel's alone now, whatever account
    // the kernel lists it under.
    const int client = connectTo(listener);
    ASSERT_GE(client, 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(client);
    char c;
    ASSERT_EQ(::recv(accepted, &c, 1, 0), 0);  // its close has arrived
    EXPECT_EQ(ownerSeenBy(accepted), std::nullopt);
    ::close(accepted);

    // Endpoints no socket has; and a listener's endpoint named as the peer's, which is no
    // connection to this side.
    EXPECT_EQ(platform::localTcpPeerOwner("127.0.0.1", 1, server.address, server.port), std::nullopt);
    const int other = listenOn(AF_INET);
    ASSERT_GE(other, 0);
    EXPECT_EQ(platform::localTcpPeerOwner("127.0.0.1", localOf(other).port, server.address, server.port), std::nullopt);
    // Addresses that are none, or of two families.
    EXPECT_EQ(platform::localTcpPeerOwner("not an address", 1, server.address, server.port), std::nullopt);
    EXPECT_EQ(platform::localTcpPeerOwner("::1", 1, server.address, server.port), std::nullopt);
    ::close(other);
    ::close(listener);
}
