#pragma once

#include <cstring>
#include <string>

#include "platform/guid.h"
#include "platform/rfcomm.h"

// A plain client socket: one system call per send or receive, no framing, no buffering. A receive
// writes a NUL byte right after the data, so the caller's buffer holds size + 1 bytes.
//
// One thread may receive while another sends; close() may come from another thread while a receive
// or send waits on the socket: it wakes that call, which then fails (see SocketHandle).
class ISocketBase {
public:
    // Owners hold the concrete objects through this interface and delete them through it.
    virtual ~ISocketBase() = default;

    // Connects an RFCOMM stream to the service class of a Bluetooth device.
    virtual bool init(const platform::BluetoothAddress& address, const platform::Guid& serviceClass) = 0;
    // Connects to, or fixes the peer at, an IPv4 address in dotted text and a port.
    virtual bool init(const std::string& ip, const int& port, const int& timeoutSeconds) = 0;
    // Closes the socket if there is one; always true; may be called any number of times.
    virtual bool close() = 0;
    virtual bool sendMsg(const char* data, const int& length) = 0;
    // One receive of at most size bytes within timeoutSeconds (0: until data arrives, the link ends
    // or the object is closed). The meaning of flag depends on the class.
    virtual bool recvMsg(const int& timeoutSeconds, char* buffer, const int& size, int& flag) = 0;
    // The same receive, giving how many bytes came (a NUL is written after them), so data with zero
    // bytes inside can be read: 0 when the peer closed the stream, -1 on a time-out or a failure.
    // Logs nothing of the data. Classes that can tell the count override it; by default the count
    // is the text up to the first zero byte, and a close is not told from a failure.
    virtual long recvBytes(const int& timeoutSeconds, char* buffer, const int& size, int& flag) {
        return recvMsg(timeoutSeconds, buffer, size, flag) ? static_cast<long>(std::strlen(buffer)) : -1;
    }
    // True while the object holds no socket.
    virtual bool isClosed() = 0;
    // "bt", "tcp" or "udp".
    virtual std::string typeName() = 0;
};
