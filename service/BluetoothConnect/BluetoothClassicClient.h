#pragma once

#include <array>

#include "BluetoothConnect/ClassicRfcommClient.h"
#include "BluetoothConnect/IBluetoothClient.h"
#include "Step.h"

// The RFCOMM kind of Bluetooth client: a connection over ClassicRfcommClient, recording the same
// steps as the GATT kind. A receive returns one chunk of at most 1024 bytes as it came.
class BluetoothClassicClient final : public IBluetoothClient {
public:
    BluetoothClassicClient() = default;
    ~BluetoothClassicClient() override;
    BluetoothClassicClient(const BluetoothClassicClient&) = delete;
    BluetoothClassicClient& operator=(const BluetoothClassicClient&) = delete;

    bool connect(std::uint64_t address, std::string& steps, const platform::Guid& serviceId) override;
    bool send(const std::uint8_t* bytes, std::int32_t count) override;
    bool sendWithSteps(const std::string& text, std::string& steps) override;
    // Needs room for the chunk and its NUL (at most 1025 bytes are used).
    bool recvRaw(std::int32_t timeoutSeconds, std::span<std::uint8_t> buffer, bool discardPending) override;
    bool recv(std::int32_t timeoutSeconds, std::string& text, std::string& steps) override;
    void clearReceiveBuffer() override { rfcommClient.drain(); }
    bool close() override;
    bool notifyCancel() override { return true; }
    // -1 before any receive and after one that delivered data, 0 after the phone closed the stream,
    // else the error number of the last failed receive.
    std::int32_t getConnectionState() override { return rfcommClient.getReceiveState(); }

private:
    void record(const StepRecord& record, const char* result, std::string& steps) const;

    ClassicRfcommClient rfcommClient;
    Step step;
    std::int32_t awaitingPhoneIp = 0;
    std::array<std::uint8_t, ClassicRfcommClient::kChunkBytes + 1> buffer_{};
};
