#pragma once

#include <atomic>

#include "SocketBase/ISocketBase.h"
#include "SocketBase/SocketHandle.h"

// A classic Bluetooth RFCOMM stream to a phone's service, opened through the platform's RFCOMM.
// recvMsg reads its last argument: 1 discards the input already waiting before it receives.
class BluetoothClassicBase : public ISocketBase {
public:
    // How long one connect attempt may take: a page that gets no answer ends within about five
    // seconds on a radio, and the look-up of the service adds a little.
    static constexpr int kConnectAttemptSeconds = 10;
    // Connect attempts, and the pause after each attempt.
    static constexpr int kConnectAttempts = 2;
    static constexpr int kConnectPauseMs = 500;

    BluetoothClassicBase() = default;
    ~BluetoothClassicBase() override = default;
    BluetoothClassicBase(const BluetoothClassicBase&) = delete;
    BluetoothClassicBase& operator=(const BluetoothClassicBase&) = delete;

    // At most two connect attempts with a 500 ms pause after each; a stream held before is closed.
    bool init(const platform::BluetoothAddress& address, const platform::Guid& serviceClass) override;
    // Does nothing; true.
    bool init(const std::string& ip, const int& port, const int& timeoutSeconds) override;
    bool close() override;
    // One send; a failure closes the stream.
    bool sendMsg(const char* data, const int& length) override;
    bool recvMsg(const int& timeoutSeconds, char* buffer, const int& size, int& discardPending) override;
    long recvBytes(const int& timeoutSeconds, char* buffer, const int& size, int& discardPending) override;
    bool isClosed() override;
    std::string typeName() override;

    // Reads and drops the input already waiting on the stream; nothing without a stream.
    void discardPending();
    // How the latest receive ended: -1 it delivered data (also before any receive), 0 the phone
    // closed the stream, else the error number (ETIMEDOUT when the time-out passed, ENOTCONN
    // without a stream).
    int lastReceiveError() const { return lastReceiveError_.load(); }

private:
    osko::SocketHandle socket_;
    std::atomic<int> lastReceiveError_{-1};
};
