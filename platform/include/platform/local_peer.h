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

// The account whose socket listens on this TCP address and port of this machine (or on the
// wildcard address of its family with that port); nullopt when none does or it cannot be told.
std::optional<std::uint32_t> localTcpListenerOwner(const std::string& address, std::uint16_t port);

}  // namespace platform
