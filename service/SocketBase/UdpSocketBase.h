#pragma once

#include <netinet/in.h>

#include <mutex>

#include "SocketBase/ISocketBase.h"
#include "SocketBase/SocketHandle.h"

// A UDP socket with one fixed IPv4 peer: every datagram goes there, and only the peer's datagrams
// are received.
class UdpSocketBase : public ISocketBase {
public:
    UdpSocketBase() = default;
    ~UdpSocketBase() override = default;
    UdpSocketBase(const UdpSocketBase&) = delete;
    UdpSocketBase& operator=(const UdpSocketBase&) = delete;

    // Does nothing; true.
    bool init(const platform::BluetoothAddress& address, const platform::Guid& serviceClass) override;
    // Opens a datagram socket for the peer ip:port; the time-out is not used. A second init replaces
    // the socket (the old one is closed).
    bool init(const std::string& ip, const int& port, const int& timeoutSeconds) override;
    bool close() override;
    // One datagram of length bytes to the peer.
    bool sendMsg(const char* data, const int& length) override;
    // One datagram from the peer, cut to size bytes; an empty datagram is a success with an empty
    // text. Waits at most timeoutSeconds (0: until a datagram arrives or the object is closed).
    // flag is not used.
    bool recvMsg(const int& timeoutSeconds, char* buffer, const int& size, int& flag) override;
    bool isClosed() override;
    std::string typeName() override;

private:
    sockaddr_in peer() const;

    osko::SocketHandle socket_;
    mutable std::mutex peerMutex_;
    sockaddr_in peer_{};
};
