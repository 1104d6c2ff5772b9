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

// The account whose sockets listen for TCP connections to this address and port of this machine:
// every listener the kernel could hand such a connection to (see localUdpOwners for which sockets
// those are). nullopt when none does, when listeners of more than one account do (then no one
// account answers for the port), or it cannot be told.
std::optional<std::uint32_t> localTcpListenerOwner(const std::string& address, std::uint16_t port);

// The account of the program at the other end of a TCP connection this process made to a server of
// this machine (numeric addresses: the server's endpoint, then this side's): the account of the
// socket that accepted the connection or, while it still waits to be accepted, of the socket that
// listens for it. Asked after the connect, it names the program that gets what is sent on this very
// connection, whatever listened on the port before. nullopt when it cannot be told.
std::optional<std::uint32_t> localTcpServerOwner(const std::string& serverAddress, std::uint16_t serverPort,
                                                 const std::string& ownAddress, std::uint16_t ownPort);

// The accounts whose datagram sockets take what is sent to this UDP address and port of this
// machine, each account once; empty when none is bound there. Several accounts may share a UDP port
// (address reuse), so every one of them matters. Every socket on the port the kernel could deliver
// to counts, bound to a device or not: for an IPv4 address an IPv4 socket bound to it or to
// 0.0.0.0, and an IPv6 socket not limited to IPv6 (IPV6_V6ONLY) bound to its mapped form
// (::ffff:a.b.c.d), to ::ffff:0.0.0.0 or to ::; for an IPv6 address an IPv6 socket bound to it or
// to ::. Where the kernel does not tell whether a socket is limited to IPv6, it counts. nullopt
// when it cannot be told (also for a port with thousands of sockets).
std::optional<std::vector<std::uint32_t>> localUdpOwners(const std::string& address, std::uint16_t port);

}  // namespace platform
