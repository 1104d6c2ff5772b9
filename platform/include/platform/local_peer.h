#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The account that owns the other end of a TCP connection made on this machine, found by the
// connection's two endpoints as this side sees them (numeric addresses); nullopt when no socket
// of this machine has them (the peer is on another machine, or already gone).
std::optional<std::uint32_t> localTcpPeerOwner(const std::string& peerAddress, std::uint16_t peerPort,
                                               const std::string& ownAddress, std::uint16_t ownPort);

}  // namespace platform
