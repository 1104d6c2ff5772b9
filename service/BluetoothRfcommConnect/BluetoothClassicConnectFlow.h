#pragma once

#include <atomic>
#include <memory>

#include "platform/rfcomm.h"

// The flow that serves a phone which opened the PC's RFCOMM service. One object per accepted
// connection; it owns the connection's socket and lives on by itself once started.
class BluetoothClassicConnectFlow : public std::enable_shared_from_this<BluetoothClassicConnectFlow> {
public:
    BluetoothClassicConnectFlow(int socketFd, platform::BluetoothAddress phone, std::atomic<bool>* isCanConnectDevice,
                                std::atomic<int>* connectDeviceType);
    ~BluetoothClassicConnectFlow();
    BluetoothClassicConnectFlow(const BluetoothClassicConnectFlow&) = delete;
    BluetoothClassicConnectFlow& operator=(const BluetoothClassicConnectFlow&) = delete;

    // Runs the connection with the phone; returns without waiting for it.
    void start();

private:
    int fd_;
    platform::BluetoothAddress phone_;
    // The worker's connect gate and device-type slot, which the connection will set once it runs.
    [[maybe_unused]] std::atomic<bool>* isCanConnectDevice_;
    [[maybe_unused]] std::atomic<int>* connectDeviceType_;
};
