#include "platform/local_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
    return e;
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
// not this connection's.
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
                const bool same = socket->id.idiag_sport == message.request.id.idiag_sport &&
                                  socket->id.idiag_dport == message.request.id.idiag_dport &&
                                  std::memcmp(socket->id.idiag_src, message.request.id.idiag_src, sizeof socket->id.idiag_src) == 0 &&
                                  std::memcmp(socket->id.idiag_dst, message.request.id.idiag_dst, sizeof socket->id.idiag_dst) == 0;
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

// The same through the kernel's printed connection table: a walk over every socket of the
// machine, so only where the lookup above cannot answer.
std::optional<std::uint32_t> ownerByTable(const Endpoint& peer, const Endpoint& own) {
    const std::string peerText = tableForm(peer);
    const std::string ownText = tableForm(own);
    std::ifstream table(peer.family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    // The peer's socket: its own endpoint first, ours as its remote end.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint32_t uid = 0;
        unsigned timeouts = 0;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode)) continue;
        if (local == peerText && remote == ownText) {
            if (inode == 0) return std::nullopt;  // time-wait or orphaned: no program's any more
            return uid;
        }
    }
    return std::nullopt;
}

}  // namespace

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

}  // namespace platform
