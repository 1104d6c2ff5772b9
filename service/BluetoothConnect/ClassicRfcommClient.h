#pragma once

#include <cstdint>
#include <span>

#include "SocketBase/BluetoothClassicBase.h"
#include "platform/guid.h"
#include "platform/rfcomm.h"

// The PC's client end of a classic Bluetooth RFCOMM stream to one phone's service: connect, send
// bytes, receive one chunk of at most 1024 bytes within a time-out, drop pending input, close. No
// framing: one send writes the caller's bytes as they are, one receive returns what one read gave.
// Used by one thread at a time, its owner's.
class ClassicRfcommClient {
public:
    // Largest chunk one receive returns; the caller's buffer holds one byte more for the NUL.
    static constexpr std::size_t kChunkBytes = 1024;
    // A receive never waits longer than this; a time-out of 0 ("no limit") waits this long.
    static constexpr std::uint32_t kLongestReceiveSeconds = 3600;

    ClassicRfcommClient() = default;
    ~ClassicRfcommClient() { closeSocket(); }
    ClassicRfcommClient(const ClassicRfcommClient&) = delete;
    ClassicRfcommClient& operator=(const ClassicRfcommClient&) = delete;

    // At most two connect attempts to the service class, with a 500 ms pause after each.
    bool connectDevicebyAddress(std::uint64_t address, const platform::Guid& serviceClass);
    // One send of count bytes; a failure closes the stream.
    bool sendData(const std::uint8_t* bytes, std::int32_t count);
    // One read of at most min(1024, buffer size - 1) bytes, a NUL stored after them. discardPending
    // drops input that arrived before the call. The stream stays open when nothing came.
    bool recvData(std::uint32_t timeoutSeconds, std::span<std::uint8_t> buffer, bool discardPending);
    // Reads and drops the input already waiting; returns 0.
    int drain();
    // -1 after a receive that delivered data (and before any), 0 after one that found the stream
    // closed by the phone, else the error number of the failed receive (ETIMEDOUT after a time-out).
    std::int32_t getReceiveState() const { return socket_.lastReceiveError(); }
    bool isConnected() { return !socket_.isClosed(); }
    void closeSocket() { socket_.close(); }

private:
    BluetoothClassicBase socket_;
};
