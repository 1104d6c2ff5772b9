#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "RequiredSkip.h"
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

// A child process that connects from a socket of `family` to `target` (as `account` when given:
// only system calls after the fork) and holds the connection until killed; -1 when it could not.
pid_t connectedChild(const platform::RunAs* account, int family, const sockaddr_storage& target, socklen_t length) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (account && (::syscall(SYS_setresgid, account->gid, account->gid, account->gid) != 0 ||
                        ::syscall(SYS_setresuid, account->uid, account->uid, account->uid) != 0))
            ::_exit(1);
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0;
        const char one = connected ? '1' : '0';
        if (::write(ready[1], &one, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    const bool told = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    if (!told || got != '1') {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void endChild(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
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
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a connection of another account");
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    const int listener = listenOn(AF_INET);
    ASSERT_GE(listener, 0);
    sockaddr_storage target{};
    socklen_t length = sizeof target;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&target), &length);
    const pid_t child = connectedChild(&nobody, AF_INET, target, length);
    ASSERT_GT(child, 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(ownerSeenBy(accepted), nobody.uid);
    endChild(child);
    ::close(accepted);
    ::close(listener);
}

// A connection between an IPv4 and an IPv6 socket is an IPv4 one that each side names in its own
// family: an IPv6 listener sees an IPv4 caller as ::ffff:127.0.0.1, an IPv4 listener sees an IPv6
// caller that dialled ::ffff:127.0.0.1 as 127.0.0.1. The caller's account is found either way
// (run as root, the caller is another account's program; otherwise the test's own).
TEST(LocalPeer, TheOwnerOfACallerOfTheOtherAddressFamily) {
    std::optional<platform::RunAs> nobody;
    if (::geteuid() == 0) {
        nobody.emplace();
        ASSERT_TRUE(platform::lookupAccount("nobody", *nobody));
    }
    const std::uint32_t caller = nobody ? nobody->uid : ::geteuid();
    in6_addr mappedLoopback{};
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mappedLoopback), 1);

    // An IPv6 listener on the mapped loopback address: only IPv4 callers reach it.
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) HARBO_SKIP_NOT_HERE("no IPv6 sockets here");
    const int off = 0;
    ASSERT_EQ(::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = mappedLoopback;
    ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
    ASSERT_EQ(::listen(v6, 8), 0);
    // The IPv4 listener.
    const int v4 = listenOn(AF_INET);
    ASSERT_GE(v4, 0);

    struct Case {
        const char* what;
        int listener;
        int callerFamily;
    } cases[] = {{"an IPv4 caller of an IPv6 listener", v6, AF_INET}, {"an IPv6 caller of an IPv4 listener", v4, AF_INET6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Endpoint server = localOf(c.listener);
        sockaddr_storage target{};
        socklen_t length = 0;
        if (c.callerFamily == AF_INET) {
            auto* t = reinterpret_cast<sockaddr_in*>(&target);
            t->sin_family = AF_INET;
            t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            t->sin_port = htons(server.port);
            length = sizeof *t;
        } else {
            auto* t = reinterpret_cast<sockaddr_in6*>(&target);
            t->sin6_family = AF_INET6;
            t->sin6_addr = mappedLoopback;
            t->sin6_port = htons(server.port);
            length = sizeof *t;
        }
        const pid_t child = connectedChild(nobody ? &*nobody : nullptr, c.callerFamily, target, length);
        ASSERT_GT(child, 0);
        const int accepted = ::accept4(c.listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(ownerSeenBy(accepted), caller);
        endChild(child);
        ::close(accepted);
    }
    ::close(v4);
    ::close(v6);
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

TEST(LocalPeer, TheOwnerOfAListenerOnTheAddressOrTheWildcard) {
    const int loopback = listenOn(AF_INET);
    ASSERT_GE(loopback, 0);
    const Endpoint held = localOf(loopback);
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", held.port), ::geteuid());
    // A wildcard listener takes the loopback address's callers too.
    const int wildcard = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(wildcard, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(wildcard, 8), 0);
    const Endpoint wide = localOf(wildcard);
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", wide.port), ::geteuid());
    // A port on which nothing listens any more, and an address that is none.
    ::close(loopback);
    ::close(wildcard);
    EXPECT_FALSE(platform::localTcpListenerOwner("127.0.0.1", held.port));
    EXPECT_FALSE(platform::localTcpListenerOwner("no address", wide.port));
}

namespace {

// A child process of account that listens on 127.0.0.1 (a free port, written to *port) and accepts
// one connection when told to (a byte on its control pipe), then reports it took it and holds it
// until killed; -1 when it could not listen.
struct ListeningChild {
    pid_t pid = -1;
    int control = -1;
    int report = -1;
    std::uint16_t port = 0;

    explicit ListeningChild(const platform::RunAs& account) {
        int ctl[2], rep[2];
        if (::pipe2(ctl, O_CLOEXEC) != 0 || ::pipe2(rep, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            if (::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
                ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0)
                ::_exit(1);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t n = sizeof a;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
                ::_exit(1);
            if (::write(rep[1], &a.sin_port, sizeof a.sin_port) != sizeof a.sin_port) ::_exit(1);
            char go = 0;
            if (::read(ctl[0], &go, 1) != 1) ::_exit(1);
            const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            const char took = accepted >= 0 ? '1' : '0';
            if (::write(rep[1], &took, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ctl[0]);
        ::close(rep[1]);
        control = ctl[1];
        report = rep[0];
        std::uint16_t networkPort = 0;
        if (::read(report, &networkPort, sizeof networkPort) == sizeof networkPort) port = ntohs(networkPort);
    }
    bool accept() {
        char go = 'g', took = 0;
        return ::write(control, &go, 1) == 1 && ::read(report, &took, 1) == 1 && took == '1';
    }
    ~ListeningChild() {
        if (pid > 0) endChild(pid);
        if (control >= 0) ::close(control);
        if (report >= 0) ::close(report);
    }
};

int connectToPort(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::uint32_t> serverOwnerOf(int connected) {
    const Endpoint own = localOf(connected);
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    ::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &n);
    return platform::localTcpServerOwner("127.0.0.1", ntohs(peer.sin_port), own.address, own.port);
}

// A datagram socket on address:port (port 0: a free one), with address reuse; -1 when it cannot
// bind there.
int datagramSocket(int family, const char* address, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int ok = -1;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (ok != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The program a connection reaches: the listener's account while the connection waits in its
// queue (where the kernel names no program), the account of the socket that took it once accepted.
TEST(LocalPeer, TheServerOfAConnectionThisSideMade) {
    const int listener = listenOn(AF_INET);
    ASSERT_GE(listener, 0);
    const int waiting = connectTo(listener);
    ASSERT_GE(waiting, 0);
    EXPECT_EQ(serverOwnerOf(waiting), ::geteuid());
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(serverOwnerOf(waiting), ::geteuid());
    ::close(accepted);
    ::close(waiting);
    ::close(listener);

    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a listener of another account");
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    ListeningChild other(nobody);
    ASSERT_NE(other.port, 0);
    const int connected = connectToPort(other.port);
    ASSERT_GE(connected, 0);
    EXPECT_EQ(serverOwnerOf(connected), nobody.uid);  // waiting in its queue
    ASSERT_TRUE(other.accept());
    EXPECT_EQ(serverOwnerOf(connected), nobody.uid);  // taken
    ::close(connected);
    // Endpoints no socket has, and an address that is none.
    EXPECT_EQ(platform::localTcpServerOwner("127.0.0.1", 1, "127.0.0.1", 1), std::nullopt);
    EXPECT_EQ(platform::localTcpServerOwner("no address", other.port, "127.0.0.1", 1), std::nullopt);
}

TEST(LocalPeer, TheOwnersOfTheDatagramSocketsThatTakeWhatIsSentToAPort) {
    const int loopback = datagramSocket(AF_INET, "127.0.0.1", 0);
    ASSERT_GE(loopback, 0);
    const std::uint16_t port = localOf(loopback).port;
    using Owners = std::optional<std::vector<std::uint32_t>>;
    const Owners onlyOwn = std::vector<std::uint32_t>{static_cast<std::uint32_t>(::geteuid())};
    EXPECT_EQ(platform::localUdpOwners("127.0.0.1", port), onlyOwn);
    // Another socket of the same account on the port is the same account, once.
    const int wildcard = datagramSocket(AF_INET, "0.0.0.0", port);
    ASSERT_GE(wildcard, 0);
    EXPECT_EQ(platform::localUdpOwners("127.0.0.1", port), onlyOwn);
    ::close(loopback);
    // A wildcard socket alone takes the loopback address's datagrams.
    EXPECT_EQ(platform::localUdpOwners("127.0.0.1", port), onlyOwn);
    ::close(wildcard);
    EXPECT_EQ(platform::localUdpOwners("127.0.0.1", port), Owners(std::vector<std::uint32_t>{}));
    // An IPv6 wildcard socket may take IPv4 datagrams too.
    const int v6 = datagramSocket(AF_INET6, "::", port);
    if (v6 >= 0) {
        EXPECT_EQ(platform::localUdpOwners("127.0.0.1", port), onlyOwn);
        ::close(v6);
    }
    EXPECT_EQ(platform::localUdpOwners("no address", port), std::nullopt);

    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a datagram socket of another account");
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    // Another account shares the port (address reuse): both accounts take what is sent there.
    const int own = datagramSocket(AF_INET, "127.0.0.1", port);
    ASSERT_GE(own, 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::syscall(SYS_setresgid, nobody.gid, nobody.gid, nobody.gid) != 0 ||
            ::syscall(SYS_setresuid, nobody.uid, nobody.uid, nobody.uid) != 0)
            ::_exit(1);
        const char bound = datagramSocket(AF_INET, "0.0.0.0", port) >= 0 ? '1' : '0';
        if (::write(ready[1], &bound, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char bound = 0;
    ASSERT_EQ(::read(ready[0], &bound, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(bound, '1');
    auto owners = platform::localUdpOwners("127.0.0.1", port);
    ASSERT_TRUE(owners);
    std::sort(owners->begin(), owners->end());
    EXPECT_EQ(*owners, (std::vector<std::uint32_t>{::geteuid(), nobody.uid}));
    endChild(child);
    ::close(own);
}
