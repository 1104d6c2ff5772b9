#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LocalPeerSockets.h"
#include "NetNamespaceSupport.h"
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

// A kernel without socket diagnostics for a protocol ends a dump of it with an error: the look-ups
// then read the printed tables, as for any other failure, and never take the error for a port no
// socket holds. (The diagnostics are asked of a protocol no kernel has them for.)
TEST(LocalPeer, DiagnosticsThatEndInAnErrorLeaveTheAnswerToThePrintedTables) {
    using platform::localpeer::Source;
    using Owners = std::optional<std::vector<std::uint32_t>>;
    const int datagram = datagramSocket(AF_INET, "127.0.0.1", 0);
    ASSERT_GE(datagram, 0);
    const int listener = listenOn(AF_INET);
    ASSERT_GE(listener, 0);
    const std::uint16_t datagramPort = localOf(datagram).port;
    const std::uint16_t listenerPort = localOf(listener).port;
    const struct {
        const char* what;
        std::function<Owners(Source)> owners;
    } cases[] = {
        {"datagram sockets (localUdpOwners)",
         [&](Source s) { return platform::localpeer::udpOwners("127.0.0.1", datagramPort, s); }},
        {"listeners (localTcpListenerOwner)",
         [&](Source s) { return platform::localpeer::tcpListenerOwners("127.0.0.1", listenerPort, s); }},
    };
    const Owners own = std::vector<std::uint32_t>{static_cast<std::uint32_t>(::geteuid())};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.owners(Source::Diagnostics), own);
        EXPECT_EQ(c.owners(Source::Tables), own);
        EXPECT_EQ(c.owners(Source::UnansweredDiagnostics), own);
    }
    ::close(listener);
    ::close(datagram);
}

namespace {

// How one socket of another account is bound on a port, and whether the kernel could hand it what
// is sent to 127.0.0.1 and to ::1 there.
struct Bind {
    const char* what;
    int family;
    const char* address;
    bool v6only;         // IPV6_V6ONLY
    const char* device;  // SO_BINDTODEVICE, or none
    bool takes4;
    bool takes6;
};

constexpr Bind kBinds[] = {
    {"0.0.0.0", AF_INET, "0.0.0.0", false, nullptr, true, false},
    {"127.0.0.1", AF_INET, "127.0.0.1", false, nullptr, true, false},
    {"another loopback address", AF_INET, "127.0.0.2", false, nullptr, false, false},
    {"the mapped wildcard", AF_INET6, "::ffff:0.0.0.0", false, nullptr, true, false},
    {"the mapped loopback", AF_INET6, "::ffff:127.0.0.1", false, nullptr, true, false},
    {":: dual-stack", AF_INET6, "::", false, nullptr, true, true},
    {":: IPv6 only", AF_INET6, "::", true, nullptr, false, true},
    {"::1", AF_INET6, "::1", false, nullptr, false, true},
    {"0.0.0.0 on lo", AF_INET, "0.0.0.0", false, "lo", true, false},
    {"127.0.0.1 on lo", AF_INET, "127.0.0.1", false, "lo", true, false},
    {"the mapped wildcard on lo", AF_INET6, "::ffff:0.0.0.0", false, "lo", true, false},
    {"the mapped loopback on lo", AF_INET6, "::ffff:127.0.0.1", false, "lo", true, false},
    {":: dual-stack on lo", AF_INET6, "::", false, "lo", true, true},
    {":: IPv6 only on lo", AF_INET6, "::", true, "lo", false, true},
};

bool ipv6Here() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A child of account that holds a socket of type bound as b on port (0: a free one), with address
// reuse (and listening, for a stream socket), until ended; its pid and the port, or pid -1 when it
// could not bind so.
std::pair<pid_t, std::uint16_t> holdingChild(const platform::RunAs& account, int type, const Bind& b,
                                             std::uint16_t port) {
    // Everything the child needs is made before the fork: the test has threads.
    sockaddr_storage where{};
    socklen_t length = 0;
    if (b.family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&where);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, b.address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&where);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, b.address, &a->sin_addr);
        length = sizeof *a;
    }
    const socklen_t deviceLength = b.device ? static_cast<socklen_t>(std::strlen(b.device) + 1) : 0;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return {-1, 0};
    const pid_t child = ::fork();
    if (child < 0) return {-1, 0};
    if (child == 0) {
        if (::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
            ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0)
            ::_exit(1);
        const int fd = ::socket(b.family, type | SOCK_CLOEXEC, 0);
        const int one = 1;
        const int v6only = b.v6only ? 1 : 0;
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        const bool ok =
            fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            (b.family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0) &&
            (!b.device || ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, b.device, deviceLength) == 0) &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0 &&
            (type != SOCK_STREAM || ::listen(fd, 4) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0;
        // The port the socket holds (network order), 0 when it holds none.
        const std::uint16_t held = !ok ? 0
                                   : b.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port;
        if (::write(ready[1], &held, sizeof held) != sizeof held) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    std::uint16_t held = 0;
    const bool told = ::read(ready[0], &held, sizeof held) == sizeof held;
    ::close(ready[0]);
    if (!told || held == 0) {
        endChild(child);
        return {-1, 0};
    }
    return {child, ntohs(held)};
}

std::optional<std::vector<std::uint32_t>> sorted(std::optional<std::vector<std::uint32_t>> owners) {
    if (owners) std::sort(owners->begin(), owners->end());
    return owners;
}

}  // namespace

// Another account's datagram socket on the port of a push stand-in of root's (bound to 0.0.0.0
// with address reuse, as many UDP services are): every bind the kernel could deliver a datagram for
// 127.0.0.1 to counts, bound to a device or not (a socket bound to lo is preferred by the kernel),
// and one limited to IPv6 does not. The printed tables, which do not tell IPV6_V6ONLY, count it.
TEST(LocalPeer, EveryDatagramSocketTheKernelCouldDeliverToCounts) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a datagram socket of another account");
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    using Owners = std::optional<std::vector<std::uint32_t>>;
    const bool v6 = ipv6Here();
    for (const Bind& b : kBinds) {
        if (b.family == AF_INET6 && !v6) continue;
        SCOPED_TRACE(b.what);
        const int own = datagramSocket(AF_INET, "0.0.0.0", 0);
        ASSERT_GE(own, 0);
        const std::uint16_t port = localOf(own).port;
        const auto [child, held] = holdingChild(nobody, SOCK_DGRAM, b, port);
        ASSERT_GT(child, 0) << "another account could not bind so";
        const std::vector<std::uint32_t> root{0};
        const std::vector<std::uint32_t> both{0, nobody.uid};
        EXPECT_EQ(sorted(platform::localUdpOwners("127.0.0.1", port)), Owners(b.takes4 ? both : root));
        EXPECT_EQ(sorted(platform::localUdpOwners("::1", port)),
                  Owners(b.takes6 ? std::vector<std::uint32_t>{nobody.uid} : std::vector<std::uint32_t>{}));
        EXPECT_EQ(sorted(platform::localpeer::udpOwners("127.0.0.1", port, platform::localpeer::Source::Tables)),
                  Owners(b.takes4 || b.v6only ? both : root));
        endChild(child);
        ::close(own);
    }
    if (!v6) HARBO_SKIP_NOT_HERE("no IPv6 sockets here: only the IPv4 binds were looked at");
}

// The same binds as another account's listener: the account is named when its listener could take
// a connection to the address, never for an IPv6-only one and 127.0.0.1. In a network namespace of
// its own: an IPv6-only listener leaves its port's IPv4 side free, and on a shared machine another
// program's listener was once given that same port on 127.0.0.1 and counted.
TEST(LocalPeer, EveryListenerTheKernelCouldHandAConnectionToCounts) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a listener of another account");
    RUN_IN_OWN_NETWORK_NAMESPACE();
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    const bool v6 = ipv6Here();
    for (const Bind& b : kBinds) {
        if (b.family == AF_INET6 && !v6) continue;
        SCOPED_TRACE(b.what);
        const auto [child, port] = holdingChild(nobody, SOCK_STREAM, b, 0);
        ASSERT_GT(child, 0) << "another account could not listen so";
        const auto other = std::optional<std::uint32_t>(nobody.uid);
        EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", port), b.takes4 ? other : std::nullopt);
        EXPECT_EQ(platform::localTcpListenerOwner("::1", port), b.takes6 ? other : std::nullopt);
        EXPECT_EQ(platform::localpeer::tcpListenerOwners("127.0.0.1", port, platform::localpeer::Source::Tables),
                  std::optional<std::vector<std::uint32_t>>(b.takes4 || b.v6only ? std::vector<std::uint32_t>{nobody.uid}
                                                                                 : std::vector<std::uint32_t>{}));
        endChild(child);
    }
    if (!v6) HARBO_SKIP_NOT_HERE("no IPv6 sockets here: only the IPv4 binds were looked at");
}

// Listeners of two accounts on one port, each bound to a device of its own (the kernel lets them
// share the port so), could each take a connection: no one account answers for the port.
TEST(LocalPeer, ListenersOfTwoAccountsNameNoAccount) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a listener of another account");
    RUN_IN_OWN_NETWORK_NAMESPACE();
    // A second device beside the namespace's loopback: a tunnel interface, there while its
    // descriptor is open.
    const int tunnel = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tunnel < 0) HARBO_SKIP_NOT_HERE("no tunnel devices here");
    ifreq device{};
    std::strncpy(device.ifr_name, "harbotest0", IFNAMSIZ - 1);
    device.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(tunnel, TUNSETIFF, &device), 0) << std::strerror(errno);
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    const Bind onLoopback{"0.0.0.0 on lo", AF_INET, "0.0.0.0", false, "lo", true, false};
    const auto [child, port] = holdingChild(nobody, SOCK_STREAM, onLoopback, 0);
    ASSERT_GT(child, 0);

    const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(own, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::setsockopt(own, SOL_SOCKET, SO_BINDTODEVICE, device.ifr_name, std::strlen(device.ifr_name) + 1), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(own, 4), 0);

    EXPECT_EQ(sorted(platform::localpeer::tcpListenerOwners("127.0.0.1", port, platform::localpeer::Source::Diagnostics)),
              (std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, nobody.uid})));
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", port), std::nullopt);
    endChild(child);
    // One account's listener alone (on any device): that account.
    EXPECT_EQ(platform::localTcpListenerOwner("127.0.0.1", port), std::optional<std::uint32_t>(0));
    ::close(own);
    ::close(tunnel);
}
