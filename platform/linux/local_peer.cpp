#include "platform/local_peer.h"

#include "LocalPeerSockets.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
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

// One socket of this machine on a port: what decides whether it takes what is sent to an address
// and port there.
struct PortSocket {
    Endpoint local;                // the address it is bound to, with the port
    std::uint32_t owner = 0;
    unsigned state = 0;            // TCP_LISTEN for a listener
    std::optional<bool> v6only;    // an IPv6 socket's IPV6_V6ONLY, when the kernel tells
};

// Sockets of one port, at most: more than this on one port (another account may open many) cannot
// be told apart in time, and then no answer is given.
constexpr std::size_t kMaxPortSockets = 4096;
// The kernel's whole answer for one port comes within this, or none counts.
constexpr std::chrono::milliseconds kDumpBound{2000};

bool allZero(const std::array<std::uint32_t, 4>& words) { return words == std::array<std::uint32_t, 4>{}; }

// Whether the socket takes what is sent to target (an address and port of this machine): the kernel
// delivers an IPv4 datagram or connection to an IPv4 socket bound to the address or to 0.0.0.0,
// and to an IPv6 socket not limited to IPv6 bound to the address's mapped form (::ffff:a.b.c.d), to
// the mapped wildcard ::ffff:0.0.0.0 or to :: (dual-stack); an IPv6 address to an IPv6 socket bound
// to it or to ::. A socket bound to a device counts, whatever the device: which one a datagram
// comes in on (the loopback for the machine's own, any for a group's) is not the question here.
// An IPv6 socket whose IPV6_V6ONLY is not known counts as dual-stack.
bool socketTakes(const PortSocket& s, const Endpoint& target) {
    if (s.local.port != target.port) return false;
    if (target.family == AF_INET) {
        if (s.local.family == AF_INET) return s.local.words[0] == 0 || s.local.words[0] == target.words[0];
        if (s.v6only.value_or(false)) return false;
        if (isV4Mapped(s.local.words)) return s.local.words[3] == 0 || s.local.words[3] == target.words[0];
        return allZero(s.local.words);
    }
    return s.local.family == AF_INET6 && !isV4Mapped(s.local.words) &&
           (allZero(s.local.words) || s.local.words == target.words);
}

// Every socket of one family on the port through the kernel's socket diagnostics: a dump the kernel
// filters by the port itself (a filter program of one comparison), so it costs the sockets of that
// port, not of the machine. Listeners only for listenersOnly (TCP). False when the kernel cannot
// answer so (no diagnostics for the protocol, a dump that ends in an error, an interrupted dump,
// more than the bound).
bool dumpPortSockets(int family, int protocol, std::uint16_t port, bool listenersOnly, std::vector<PortSocket>& out) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
        nlattr filterHeader;
        inet_diag_bc_op filter[2];
    } message{};
    static_assert(sizeof message == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + 2 * sizeof(inet_diag_bc_op));
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = listenersOnly ? (1u << TCP_LISTEN) : ~0u;
    // The socket's own port equals the port: yes ends the program (accept), no jumps past it (reject).
    message.filterHeader.nla_len = NLA_HDRLEN + 2 * sizeof(inet_diag_bc_op);
    message.filterHeader.nla_type = INET_DIAG_REQ_BYTECODE;
    message.filter[0] = {INET_DIAG_BC_S_EQ, 2 * sizeof(inet_diag_bc_op), 2 * sizeof(inet_diag_bc_op) + 4};
    message.filter[1] = {0, 0, port};

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool done = false;
    bool failed = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
                  static_cast<ssize_t>(sizeof message);
    std::vector<char> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + kDumpBound;
    while (!failed && !done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd in{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) <= 0) {
            failed = true;
            break;
        }
        iovec io{buffer.data(), buffer.size()};
        msghdr received{};
        received.msg_iov = &io;
        received.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &received, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || (received.msg_flags & MSG_TRUNC)) {
            failed = true;
            break;
        }
        auto length = static_cast<unsigned>(n);
        for (auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(reply, length);
             reply = NLMSG_NEXT(reply, length)) {
            // A dump the kernel saw change under it may have missed a socket.
            if (reply->nlmsg_type == NLMSG_ERROR || (reply->nlmsg_flags & NLM_F_DUMP_INTR)) {
                failed = true;
                break;
            }
            if (reply->nlmsg_type == NLMSG_DONE) {
                // A dump whose callback failed ends so too, with the error after the header (no
                // diagnostics for the protocol: -ENOENT): no answer, not an empty one.
                int error = 0;
                if (reply->nlmsg_len >= NLMSG_LENGTH(sizeof error)) std::memcpy(&error, NLMSG_DATA(reply), sizeof error);
                if (error < 0) {
                    failed = true;
                } else {
                    done = true;
                }
                break;
            }
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            // The kernel's filter has chosen the port already; a kernel without it sends them all.
            if (ntohs(socket->id.idiag_sport) != port) continue;
            if (out.size() >= kMaxPortSockets) {
                failed = true;
                break;
            }
            PortSocket s;
            s.local.family = socket->idiag_family;
            s.local.port = port;
            std::memcpy(s.local.words.data(), socket->id.idiag_src, sizeof s.local.words);
            s.owner = socket->idiag_uid;
            s.state = socket->idiag_state;
            // IPV6_V6ONLY is told for listening and unconnected sockets.
            auto attributesLength = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
            for (auto* a = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(a, attributesLength);
                 a = RTA_NEXT(a, attributesLength)) {
                if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
                    s.v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
                }
            }
            out.push_back(s);
        }
    }
    ::close(fd);
    return done && !failed;
}

// A printed table's address and port ("0100007F:1F90", or four words for IPv6) as an endpoint.
std::optional<Endpoint> parseTableEndpoint(const std::string& text, int family) {
    const std::size_t words = family == AF_INET ? 1 : 4;
    if (text.size() != words * 8 + 5 || text[words * 8] != ':') return std::nullopt;
    Endpoint e;
    e.family = family;
    const auto hex = [&](std::size_t from, std::size_t count, std::uint32_t& value) {
        const char* begin = text.data() + from;
        return std::from_chars(begin, begin + count, value, 16).ptr == begin + count;
    };
    for (std::size_t i = 0; i < words; ++i) {
        if (!hex(i * 8, 8, e.words[i])) return std::nullopt;
    }
    std::uint32_t port = 0;
    if (!hex(words * 8 + 1, 4, port)) return std::nullopt;
    e.port = static_cast<std::uint16_t>(port);
    return e;
}

// The same from the kernel's printed tables, a walk over every socket of the machine: only where
// the diagnostics cannot answer. The tables do not tell IPV6_V6ONLY. False when neither table can
// be read (a machine without IPv6 has no IPv6 table), or the port has more sockets than the bound.
bool tablePortSockets(const char* v4Table, const char* v6Table, std::uint16_t port, bool listenersOnly,
                      std::vector<PortSocket>& out) {
    bool opened = false;
    bool overflow = false;
    for (const auto& table : {std::pair{v4Table, AF_INET}, std::pair{v6Table, AF_INET6}}) {
        const int family = table.second;
        bool read = false;
        findRow(
            table.first,
            [&](const TableRow& row) {
                const auto local = parseTableEndpoint(row.local, family);
                if (!local || local->port != port) return false;
                unsigned state = 0;
                std::from_chars(row.state.data(), row.state.data() + row.state.size(), state, 16);
                if (listenersOnly && state != TCP_LISTEN) return false;
                if (out.size() >= kMaxPortSockets) {
                    overflow = true;
                    return true;
                }
                out.push_back({*local, row.owner, state, std::nullopt});
                return false;
            },
            &read);
        opened = opened || read;
    }
    return opened && !overflow;
}

// Every socket of TCP (listeners only) or UDP on the port, of both families; nullopt when the
// kernel cannot tell.
std::optional<std::vector<PortSocket>> socketsOnPort(int protocol, std::uint16_t port, localpeer::Source source) {
    const bool tcp = protocol == IPPROTO_TCP;
    // The number kept for experiments (RFC 3692): no kernel has socket diagnostics for it.
    constexpr int kUndiagnosedProtocol = 253;
    const int asked = source == localpeer::Source::UnansweredDiagnostics ? kUndiagnosedProtocol : protocol;
    std::vector<PortSocket> sockets;
    if (source != localpeer::Source::Tables && dumpPortSockets(AF_INET, asked, port, tcp, sockets) &&
        dumpPortSockets(AF_INET6, asked, port, tcp, sockets)) {
        return sockets;
    }
    sockets.clear();
    const bool read = tcp ? tablePortSockets("/proc/net/tcp", "/proc/net/tcp6", port, true, sockets)
                          : tablePortSockets("/proc/net/udp", "/proc/net/udp6", port, false, sockets);
    if (!read) return std::nullopt;
    return sockets;
}

// The accounts of the sockets of protocol that take what is sent to address:port, each once, in
// the order found; nullopt when it cannot be told.
std::optional<std::vector<std::uint32_t>> ownersTaking(int protocol, const std::string& address, std::uint16_t port,
                                                       localpeer::Source source) {
    const auto own = parseEndpoint(address, port);
    if (!own) return std::nullopt;
    const auto sockets = socketsOnPort(protocol, port, source);
    if (!sockets) return std::nullopt;
    std::vector<std::uint32_t> owners;
    for (const PortSocket& s : *sockets) {
        if (!socketTakes(s, *own)) continue;
        if (std::find(owners.begin(), owners.end(), s.owner) == owners.end()) owners.push_back(s.owner);
    }
    return owners;
}

}  // namespace

namespace localpeer {

std::optional<std::vector<std::uint32_t>> udpOwners(const std::string& address, std::uint16_t port, Source source) {
    return ownersTaking(IPPROTO_UDP, address, port, source);
}

std::optional<std::vector<std::uint32_t>> tcpListenerOwners(const std::string& address, std::uint16_t port,
                                                            Source source) {
    return ownersTaking(IPPROTO_TCP, address, port, source);
}

}  // namespace localpeer

std::optional<std::uint32_t> localTcpListenerOwner(const std::string& address, std::uint16_t port) {
    const auto owners = localpeer::tcpListenerOwners(address, port, localpeer::Source::Diagnostics);
    // Listeners of two accounts that could each take a connection (bound to other addresses of a
    // family, or to devices) name no one account.
    if (!owners || owners->size() != 1) return std::nullopt;
    return owners->front();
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
    // kernels report root for it): it belongs to a listener that takes the server's endpoint, which
    // is still there while the connection waits (a listener's end resets its queue). Listeners that
    // share one bind are one account's (the kernel lets only one user's sockets share a listening
    // port); listeners of several accounts that could each take it (other binds of the port, such
    // as one bound to a device) name no account, and the connection is nobody's to trust.
    const auto listener = localTcpListenerOwner(serverAddress, serverPort);
    // Accepted meanwhile: then the socket that took it answers; else it still waits in the queue of
    // the listener found.
    if (const auto owner = localTcpPeerOwner(serverAddress, serverPort, ownAddress, ownPort)) return owner;
    return listener;
}

std::optional<std::vector<std::uint32_t>> localUdpOwners(const std::string& address, std::uint16_t port) {
    return localpeer::udpOwners(address, port, localpeer::Source::Diagnostics);
}

}  // namespace platform
