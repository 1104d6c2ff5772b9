#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The account that owns the other end of a TCP connection made on this machine, found by the
// connection's two endpoints as this side sees them (numeric addresses); nullopt when no socket
// of this machine has them (the peer is on another machine, or already gone).
std::optional<std::uint32_t> localTcpPeerOwner(const std::string& peerAddress, std::uint16_t peerPort,
                                               const std::string& ownAddress, std::uint16_t ownPort);

// The account whose socket listens on this TCP address and port of this machine (or on the
// wildcard address of its family with that port); nullopt when none does or it cannot be told.
std::optional<std::uint32_t> localTcpListenerOwner(const std::string& address, std::uint16_t port);

// The account of the program at the other end of a TCP connection this process made to a server of
// this machine (numeric addresses: the server's endpoint, then this side's): the account of the
// socket that accepted the connection or, while it still waits to be accepted, of the socket that
// listens for it. Asked after the connect, it names the program that gets what is sent on this very
// connection, whatever listened on the port before. nullopt when it cannot be told.
std::optional<std::uint32_t> localTcpServerOwner(const std::string& serverAddress, std::uint16_t serverPort,
                                                 const std::string& ownAddress, std::uint16_t ownPort);

// The accounts whose datagram sockets take what is sent to this UDP address and port of this
// machine: every socket bound to it, or to the wildcard address with that port (an IPv6 wildcard
// socket counts for an IPv4 address), each account once; empty when none is bound there. Several
// accounts may share a UDP port (address reuse), so every one of them matters. nullopt when it
// cannot be told.
std::optional<std::vector<std::uint32_t>> localUdpOwners(const std::string& address, std::uint16_t port);

}  // namespace platform
