#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "SocketBase/ISocketBase.h"
#include "SocketBase/SocketHandle.h"

// A TCP client socket with a timed connect. After a successful init the socket is in blocking mode;
// recvMsg reports through its last argument why a receive failed: 0 when the peer closed the
// connection, else the error code (ETIMEDOUT when the time-out passed).
class TcpSocketBase : public ISocketBase {
public:
    TcpSocketBase() = default;
    ~TcpSocketBase() override = default;
    TcpSocketBase(const TcpSocketBase&) = delete;
    TcpSocketBase& operator=(const TcpSocketBase&) = delete;

    // Does nothing; true.
    bool init(const platform::BluetoothAddress& address, const platform::Guid& serviceClass) override;
    // Connects within timeoutSeconds; true at once when the object already holds a socket. A refused
    // or unanswered connect leaves the object without a socket.
    bool init(const std::string& ip, const int& port, const int& timeoutSeconds) override;
    bool close() override;
    // Takes over a connected socket (an accepted connection); false when one is already held.
    bool adopt(int fd);
    // Dials all the addresses at once and keeps the first connection made within timeoutSeconds
    // (the others are closed); connected is its address. So the addresses together cost one
    // time-out, not one each. False when none connected, when the object holds a socket already,
    // or once cancel() was called.
    bool connectFirst(const std::vector<std::string>& ips, int port, int timeoutSeconds, std::string& connected);
    // Ends a connectFirst under way at once and closes the socket; no later connectFirst on this
    // object connects (another thread ends an attempt that way).
    void cancel();
    // One send; true when more than 0 bytes went. A failure leaves the socket open.
    bool sendMsg(const char* data, const int& length) override;
    // One receive; errorCode is written when it fails (not when there is no socket).
    bool recvMsg(const int& timeoutSeconds, char* buffer, const int& size, int& errorCode) override;
    long recvBytes(const int& timeoutSeconds, char* buffer, const int& size, int& errorCode) override;
    bool isClosed() override;
    std::string typeName() override;

private:
    osko::SocketHandle socket_;
    std::mutex dialMutex_;  // guards what follows
    std::vector<int> dialing_;  // sockets of a connectFirst that are still connecting
    bool cancelled_ = false;
};
