#include "platform/local_peer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// An endpoint as the kernel's connection tables print it: the address's 32-bit words as they lie
// in memory, each in hexadecimal, then ':' and the port in hexadecimal.
std::optional<std::string> tableForm(const std::string& address, std::uint16_t port, bool& v6) {
    char text[64];
    in_addr a4{};
    in6_addr a6{};
    std::string out;
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        v6 = false;
        std::snprintf(text, sizeof text, "%08X", a4.s_addr);
        out = text;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        v6 = true;
        for (int i = 0; i < 4; ++i) {
            std::uint32_t word = 0;
            static_assert(sizeof word * 4 == sizeof a6.s6_addr);
            std::memcpy(&word, a6.s6_addr + 4 * i, sizeof word);
            std::snprintf(text, sizeof text, "%08X", word);
            out += text;
        }
    } else {
        return std::nullopt;
    }
    std::snprintf(text, sizeof text, ":%04X", port);
    return out + text;
}

}  // namespace

std::optional<std::uint32_t> localTcpPeerOwner(const std::string& peerAddress, std::uint16_t peerPort,
                                               const std::string& ownAddress, std::uint16_t ownPort) {
    bool peerV6 = false;
    bool ownV6 = false;
    const auto peer = tableForm(peerAddress, peerPort, peerV6);
    const auto own = tableForm(ownAddress, ownPort, ownV6);
    if (!peer || !own || peerV6 != ownV6) return std::nullopt;
    std::ifstream table(peerV6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    // The peer's socket: its own endpoint first, ours as its remote end.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint32_t uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local == *peer && remote == *own) return uid;
    }
    return std::nullopt;
}

}  // namespace platform
