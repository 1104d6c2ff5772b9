#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceHandler/IOskoObserver.h"

// Drops phones that stopped advertising and tells its observers when it dropped any: one object
// for the BLE phones that announce the PC suite, one for the LAN phones. Each loop runs on its
// own thread until stop().
class DeviceDelete {
public:
    static constexpr int kIntervalMs = 3000;

    explicit DeviceDelete(std::vector<IOskoObserver*> observers);
    ~DeviceDelete();
    DeviceDelete(const DeviceDelete&) = delete;
    DeviceDelete& operator=(const DeviceDelete&) = delete;

    // One turn over the BLE phones that announce the PC suite (expired 31000 ms after their last
    // advert; each logged "erase device: <name>, <id>"); true when one was dropped.
    bool deleteExpiredBleDevices();
    // One turn over the LAN phones (last seen 31000 ms ago or earlier); true when one was dropped.
    bool deleteExpiredWlanDevices();

    // Starts the BLE loop / the LAN loop on this object's thread: a turn, then intervalMs.
    void detectedToDeleteDevice(int intervalMs);
    void WlanDeviceExpiryLoop(int intervalMs);
    void stop();

private:
    void startLoop(int intervalMs, std::function<bool()> turn);

    std::vector<IOskoObserver*> observers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
