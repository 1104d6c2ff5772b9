#include "platform/local_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

struct Endpoint {
    int family = AF_UNSPEC;
    std::array<std::uint32_t, 4> words{};  // the address as it lies in memory (network order)
    std::uint16_t port = 0;
};

// The words of an IPv6 address that carries an IPv4 one (::ffff:a.b.c.d), as they lie in memory.
bool isV4Mapped(const std::array<std::uint32_t, 4>& words) {
    return words[0] == 0 && words[1] == 0 && words[2] == htonl(0x0000ffffu);
}

// An IPv4-mapped IPv6 address is the IPv4 address it carries: a connection between an IPv4 socket
// and an IPv6 one is an IPv4 connection, which each side names in its own family (an IPv6
// listener sees an IPv4 caller as ::ffff:a.b.c.d, an IPv6 caller that dialled ::ffff:a.b.c.d holds
// an IPv4 connection).
Endpoint plain(Endpoint e) {
    if (e.family == AF_INET6 && isV4Mapped(e.words)) {
        e.family = AF_INET;
        e.words = {e.words[3], 0, 0, 0};
    }
    return e;
}

std::optional<Endpoint> parseEndpoint(const std::string& address, std::uint16_t port) {
    Endpoint e;
    e.port = port;
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        e.family = AF_INET;
        std::memcpy(e.words.data(), &a4, sizeof a4);
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        e.family = AF_INET6;
        static_assert(sizeof e.words == sizeof a6.s6_addr);
        std::memcpy(e.words.data(), a6.s6_addr, sizeof a6.s6_addr);
    } else {
        return std::nullopt;
    }
    return plain(e);
}

// The same address in the form an IPv6 socket holds it (::ffff:a.b.c.d).
Endpoint mapped(Endpoint e) {
    if (e.family == AF_INET) {
        e.family = AF_INET6;
        e.words = {0, 0, htonl(0x0000ffffu), e.words[0]};
    }
    return e;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
    if (a.family != b.family || a.port != b.port) return false;
    return a.family == AF_INET ? a.words[0] == b.words[0] : a.words == b.words;
}

// What the kernel said of one socket looked up by its endpoints.
enum class Lookup {
    Found,
    NoProgram,  // there is such a socket, but no program holds it
    Unknown,    // not found, or the kernel cannot look sockets up this way
};

// The kernel's socket lookup by the exact endpoints: one hash lookup, whatever the number of
// sockets on the machine. Sockets in a time-wait state, orphaned ones (no program holds them any
// more) and listeners are not a program's connection: the kernel reports no owner for them, or
// not this connection's. An IPv4 lookup also finds an IPv6 socket whose connection is IPv4 (it
// reports its endpoints in the mapped form).
Lookup ownerBySocketDiag(const Endpoint& peer, const Endpoint& own, std::uint32_t& uid) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::Unknown;
    // The kernel answers an exact lookup while the request is sent; the bound is for safety only.
    const timeval bound{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its own endpoint is the source, ours the destination.
    message.request.id.idiag_sport = htons(peer.port);
    message.request.id.idiag_dport = htons(own.port);
    std::memcpy(message.request.id.idiag_src, peer.words.data(), sizeof message.request.id.idiag_src);
    std::memcpy(message.request.id.idiag_dst, own.words.data(), sizeof message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::Unknown;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
        if (n > 0 && NLMSG_OK(reply, static_cast<unsigned>(n))) {
            // Any other reply is an error: "not found" and "no lookup for this family" read alike.
            if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
                Endpoint source{socket->idiag_family, {}, ntohs(socket->id.idiag_sport)};
                Endpoint destination{socket->idiag_family, {}, ntohs(socket->id.idiag_dport)};
                std::memcpy(source.words.data(), socket->id.idiag_src, sizeof source.words);
                std::memcpy(destination.words.data(), socket->id.idiag_dst, sizeof destination.words);
                const bool same = sameEndpoint(plain(source), peer) && sameEndpoint(plain(destination), own);
                if (same && socket->idiag_inode != 0) {
                    uid = socket->idiag_uid;
                    result = Lookup::Found;
                } else {
                    result = Lookup::NoProgram;
                }
            }
        }
    }
    ::close(fd);
    return result;
}

// An endpoint as the kernel's connection tables print it: the address's 32-bit words as they lie
// in memory, each in hexadecimal, then ':' and the port in hexadecimal.
std::string tableForm(const Endpoint& e) {
    char text[16];
    std::string out;
    for (int i = 0; i < (e.family == AF_INET ? 1 : 4); ++i) {
        std::snprintf(text, sizeof text, "%08X", e.words[static_cast<std::size_t>(i)]);
        out += text;
    }
    std::snprintf(text, sizeof text, ":%04X", e.port);
    return out + text;
}

// One socket of a printed connection table (/proc/net/tcp, /proc/net/tcp6).
struct TableRow {
    std::string local;
    std::string remote;
    std::string state;
    std::uint32_t owner = 0;
    unsigned long inode = 0;
};

// Calls `take` with each row of the table until it returns true; false when none did (or the
// table cannot be read, which opened tells when given).
template <typename Take>
bool findRow(const char* path, Take take, bool* opened = nullptr) {
    std::ifstream table(path);
    if (opened) *opened = table.is_open();
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        TableRow row;
        std::string slot, queues, timer, retransmits;
        unsigned timeouts = 0;
        if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> row.owner >>
              timeouts >> row.inode)) {
            continue;
        }
        if (take(row)) return true;
    }
    return false;
}

// The socket with these endpoints in one printed connection table, when it lists it: Found (its
// owner in uid), or NoProgram (time-wait or orphaned: no program's any more).
Lookup ownerInTable(const char* path, const Endpoint& peer, const Endpoint& own, std::uint32_t& uid) {
    const std::string peerText = tableForm(peer);
    const std::string ownText = tableForm(own);
    Lookup found = Lookup::Unknown;
    // The peer's socket: its own endpoint first, ours as its remote end.
    findRow(path, [&](const TableRow& row) {
        if (row.local != peerText || row.remote != ownText) return false;
        found = row.inode == 0 ? Lookup::NoProgram : Lookup::Found;
        uid = row.owner;
        return true;
    });
    return found;
}

// The same through the kernel's printed connection tables: a walk over every socket of the
// machine, so only where the lookup above cannot answer. An IPv4 connection may be held by an
// IPv6 socket, which the IPv6 table lists in the mapped form.
std::optional<std::uint32_t> ownerByTable(const Endpoint& peer, const Endpoint& own) {
    std::uint32_t uid = 0;
    Lookup found = Lookup::Unknown;
    if (peer.family == AF_INET6) {
        found = ownerInTable("/proc/net/tcp6", peer, own, uid);
    } else {
        found = ownerInTable("/proc/net/tcp", peer, own, uid);
        if (found == Lookup::Unknown) found = ownerInTable("/proc/net/tcp6", mapped(peer), mapped(own), uid);
    }
    if (found == Lookup::Found) return uid;
    return std::nullopt;
}

// Calls `take` with each socket of one printed table that is bound to own, or to the wildcard
// address of own's family with own's port (the sockets that take what is sent to own), until it
// returns true. False when the table cannot be read.
template <typename Take>
bool boundRows(const char* path, const Endpoint& own, Take take) {
    Endpoint any = own;
    any.words = {};
    const std::string exact = tableForm(own);
    const std::string wildcard = tableForm(any);
    bool opened = false;
    findRow(
        path, [&](const TableRow& row) { return (row.local == exact || row.local == wildcard) && take(row); }, &opened);
    return opened;
}

// The owner of a listening socket (state 0A) on own, or on the wildcard address with own's port, in
// one printed connection table.
std::optional<std::uint32_t> listenerInTable(const char* path, const Endpoint& own) {
    std::optional<std::uint32_t> owner;
    boundRows(path, own, [&](const TableRow& row) {
        if (row.state != "0A") return false;
        owner = row.owner;
        return true;
    });
    return owner;
}

// Adds the owner of every datagram socket bound to own (or its family's wildcard with own's port)
// in one printed table to owners, once each. False when the table cannot be read.
bool datagramOwnersInTable(const char* path, const Endpoint& own, std::vector<std::uint32_t>& owners) {
    return boundRows(path, own, [&](const TableRow& row) {
        if (std::find(owners.begin(), owners.end(), row.owner) == owners.end()) owners.push_back(row.owner);
        return false;
    });
}

}  // namespace

std::optional<std::uint32_t> localTcpListenerOwner(const std::string& address, std::uint16_t port) {
    const auto own = parseEndpoint(address, port);
    if (!own) return std::nullopt;
    if (own->family == AF_INET6) return listenerInTable("/proc/net/tcp6", *own);
    if (const auto owner = listenerInTable("/proc/net/tcp", *own)) return owner;
    // An IPv6 socket listening on the wildcard address takes IPv4 callers too.
    return listenerInTable("/proc/net/tcp6", mapped(*own));
}

std::optional<std::uint32_t> localTcpPeerOwner(const std::string& peerAddress, std::uint16_t peerPort,
                                               const std::string& ownAddress, std::uint16_t ownPort) {
    const auto peer = parseEndpoint(peerAddress, peerPort);
    const auto own = parseEndpoint(ownAddress, ownPort);
    if (!peer || !own || peer->family != own->family) return std::nullopt;
    std::uint32_t uid = 0;
    switch (ownerBySocketDiag(*peer, *own, uid)) {
        case Lookup::Found:
            return uid;
        case Lookup::NoProgram:
            return std::nullopt;
        case Lookup::Unknown:
            break;
    }
    return ownerByTable(*peer, *own);
}

std::optional<std::uint32_t> localTcpServerOwner(const std::string& serverAddress, std::uint16_t serverPort,
                                                 const std::string& ownAddress, std::uint16_t ownPort) {
    // The socket that accepted the connection: the program that reads what is sent on it.
    if (const auto owner = localTcpPeerOwner(serverAddress, serverPort, ownAddress, ownPort)) return owner;
    // Not accepted yet (a connection waiting in a listener's queue belongs to no program, and some
    // kernels report root for it): it belongs to the listener on the server's endpoint, which is
    // still there while the connection waits (a listener's end resets its queue). Listeners that
    // share one endpoint are one account's: the kernel lets only sockets of the same user share a
    // listening port.
    const auto listener = localTcpListenerOwner(serverAddress, serverPort);
    // Accepted meanwhile: then the socket that took it answers; else it still waits in the queue of
    // the listener found.
    if (const auto owner = localTcpPeerOwner(serverAddress, serverPort, ownAddress, ownPort)) return owner;
    return listener;
}

std::optional<std::vector<std::uint32_t>> localUdpOwners(const std::string& address, std::uint16_t port) {
    const auto own = parseEndpoint(address, port);
    if (!own) return std::nullopt;
    std::vector<std::uint32_t> owners;
    if (own->family == AF_INET6) {
        if (!datagramOwnersInTable("/proc/net/udp6", *own, owners)) return std::nullopt;
        return owners;
    }
    // An IPv6 socket bound to the wildcard address (or to the mapped form of the address) takes
    // IPv4 datagrams too, unless it is limited to IPv6, which the table does not tell: it counts.
    const bool v4 = datagramOwnersInTable("/proc/net/udp", *own, owners);
    const bool v6 = datagramOwnersInTable("/proc/net/udp6", mapped(*own), owners);
    if (!v4 && !v6) return std::nullopt;
    return owners;
}

}  // namespace platform
