#pragma once

#include <atomic>

// Flags that tell running connection flows to give up, and whether the PC's Bluetooth side is
// usable. Readers poll them; nothing waits on a flag.
class ConnectStateFlags {
public:
    static ConnectStateFlags& getInstance();

    bool getCancelConnect() const { return cancelConnect_.load(); }
    void setCancelConnect(bool v) { cancelConnect_.exchange(v); }
    bool isBluetoothAvailable() const { return bluetoothAvailable_.load(); }
    void setBluetoothAvailable(bool v) { bluetoothAvailable_.exchange(v); }
    bool getPrimaryCancel() const { return primaryCancel_.load(); }
    void setPrimaryCancel(bool v) { primaryCancel_.exchange(v); }

private:
    ConnectStateFlags() = default;
    std::atomic<bool> cancelConnect_{false};
    std::atomic<bool> bluetoothAvailable_{true};
    std::atomic<bool> primaryCancel_{false};
};
