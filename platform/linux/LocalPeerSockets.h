#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Which sockets of this machine take what is sent to an address and port of it, as the public
// look-ups of platform/local_peer.h ask, with the source of the answer to choose (tests).
namespace platform::localpeer {

enum class Source {
    Diagnostics,  // the kernel's socket diagnostics (netlink), else its printed tables
    Tables,       // the printed tables alone (/proc/net/...): what the look-ups fall back to
    // The diagnostics asked of a protocol the kernel has none for, so that they fail as on a
    // kernel without those of the look-up's own protocol; then the printed tables.
    UnansweredDiagnostics,
};

// The accounts of the datagram sockets that take what is sent to address:port (localUdpOwners).
std::optional<std::vector<std::uint32_t>> udpOwners(const std::string& address, std::uint16_t port, Source source);
// The accounts of the TCP listeners that take a connection to address:port, each once.
std::optional<std::vector<std::uint32_t>> tcpListenerOwners(const std::string& address, std::uint16_t port,
                                                            Source source);

}  // namespace platform::localpeer
