#pragma once

#include "BluetoothConnect/BleGattClient.h"
#include "BluetoothConnect/IBluetoothClient.h"
#include "Step.h"

// The GATT kind of Bluetooth client: a connection over BleGattClient, its steps recorded with a
// step table of its own. No platform failure leaves it as an exception: each is logged and gives
// false.
class BluetoothBleClient final : public IBluetoothClient {
public:
    BluetoothBleClient() = default;
    explicit BluetoothBleClient(BleGattClient::Timings timings) : bleGattClient(timings) {}
    ~BluetoothBleClient() override;
    BluetoothBleClient(const BluetoothBleClient&) = delete;
    BluetoothBleClient& operator=(const BluetoothBleClient&) = delete;

    bool connect(std::uint64_t address, std::string& steps, const platform::Guid& serviceId) override;
    // Writes the text up to its first NUL, within count bytes (never past them).
    bool send(const std::uint8_t* bytes, std::int32_t count) override;
    bool sendWithSteps(const std::string& text, std::string& steps) override;
    // The whole next text into the start of buffer, a NUL after it when there is room; a text longer
    // than buffer stays queued and gives false. The discard flag is not used.
    bool recvRaw(std::int32_t timeoutSeconds, std::span<std::uint8_t> buffer, bool discardPending) override;
    bool recv(std::int32_t timeoutSeconds, std::string& text, std::string& steps) override;
    // Texts already queued stay queued.
    void clearReceiveBuffer() override {}
    bool close() override;
    bool notifyCancel() override;
    // 1 connected, 0 disconnected (and before a connection).
    std::int32_t getConnectionState() override { return bleGattClient.connectionStatus(); }

    // Ends a receive under way and every later one (the attempt was cancelled); any thread.
    void interruptWaits() { bleGattClient.interruptWaits(); }
    // No request to the phone waits past this platform steady time (milliseconds).
    void setDeadline(std::int64_t steadyMs) { bleGattClient.setDeadline(steadyMs); }

private:
    void record(const StepRecord& record, const char* result, std::string& steps) const;
    bool write(const std::string& text);

    BleGattClient bleGattClient;
    Step step;
    bool awaitingPhoneIp = false;
};
