#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Utils/SocketStreamUtils/IWriteReadChannel.h"
#include "Utils/SocketStreamUtils/ReadWriteChannel.h"
#include "platform/rfcomm.h"

// The flow that serves a phone which opened the PC's RFCOMM service. One object per accepted
// connection; it owns the connection's channel and lives on by itself once started.
//
// The phone and the PC talk in frames of a tag byte (TvlTag), a 32-bit big-endian length and a
// UTF-8 value; every frame the flow reads or writes goes through getTvlMessage and the Notify
// operations below.
class BluetoothClassicConnectFlow : public std::enable_shared_from_this<BluetoothClassicConnectFlow> {
public:
    // readTimeout: how long one read of the phone's frames waits for its bytes.
    BluetoothClassicConnectFlow(int socketFd, platform::BluetoothAddress phone, std::atomic<bool>* isCanConnectDevice,
                                std::atomic<int>* connectDeviceType,
                                std::chrono::milliseconds readTimeout = osko::ReadWriteChannel::kDefaultReadTimeout);
    ~BluetoothClassicConnectFlow();
    BluetoothClassicConnectFlow(const BluetoothClassicConnectFlow&) = delete;
    BluetoothClassicConnectFlow& operator=(const BluetoothClassicConnectFlow&) = delete;

    // Runs the connection with the phone; returns without waiting for it.
    void start();

    // ---- frames of the channel ----
    // Reads the next frame into tvl (a new record). True only for a whole frame whose value is not
    // empty: a zero-length frame (the phone's disconnect or cancel notice among them), a stream
    // that ends or stays silent past the read time-out, a length above kTvlMaxValueLength and a
    // value that is not UTF-8 all give false. The load counts tell how far the read got.
    bool getTvlMessage(IWriteReadChannel::TVL& tvl);
    // Writes one frame and flushes it. iBodySize must be the UTF-8 byte length of strBody (0 with
    // an empty text for a notice without value); a frame whose length field would not match its
    // value is not sent.
    bool NotifyRemoteDevice(std::int32_t eTag, std::uint32_t iBodySize, std::string strBody);
    // The busy notices: TAG_COMPUTER_REFUSE with the value byte 0x01 (a device of the same type is
    // being connected) or 0x0A (a device of the other type).
    bool NotifyRemoteBusy();
    bool NotifyRemoteDiffDeviceBusy();
    // Closes the channel; the flow neither reads nor writes afterwards.
    void DisconnectCommunication();

private:
    void makeChannel(int socketFd, std::chrono::milliseconds readTimeout);
    bool notifyBusy(std::uint8_t code);

    std::unique_ptr<IWriteReadChannel> m_channel;
    platform::BluetoothAddress phone_;
    // The worker's connect gate and device-type slot, which the connection will set once it runs.
    [[maybe_unused]] std::atomic<bool>* isCanConnectDevice_;
    [[maybe_unused]] std::atomic<int>* connectDeviceType_;
};
