/*
 * Repeats an expiry turn on a worker thread, tells the observers after a turn that dropped a
 * phone, and waits out the interval unless stop() wakes it. Both loops share the one thread, so
 * the first one started wins and a later start is ignored. Once stopped, an object can't be
 * started again.
 */
#include "DeviceHandler/DeviceDelete.h"

#include "DeviceHandler/BleDevicesManager.h"
#include "Utils/LogMacros.h"
#include "WlanDevicesManager.h"

DeviceDelete::DeviceDelete(std::vector<IOskoObserver*> observers) : observers_(std::move(observers)) {}

DeviceDelete::~DeviceDelete() { stop(); }

bool DeviceDelete::deleteExpiredBleDevices() {
    std::vector<osko::bledevice> erased;
    BleDevicesManager::getInstance()->eraseExpired("tarnbox", 30, erased);
    for (const auto& device : erased) {
        OSKO_BLE_LOG(2, "erase device: %s, %s", device.getString("deviceName").c_str(), device.getString("id").c_str());
    }
    return !erased.empty();
}

bool DeviceDelete::deleteExpiredWlanDevices() { return WlanDevicesManager::getInstance()->eraseTimeOut(); }

void DeviceDelete::detectedToDeleteDevice(int intervalMs) {
    startLoop(intervalMs, [this] { return deleteExpiredBleDevices(); });
}

void DeviceDelete::WlanDeviceExpiryLoop(int intervalMs) {
    startLoop(intervalMs, [this] { return deleteExpiredWlanDevices(); });
}

void DeviceDelete::startLoop(int intervalMs, std::function<bool()> turn) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this, intervalMs, turn = std::move(turn)] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // The turn and the observers run without the mutex, so stop() can set its flag
            // meanwhile; its join then waits for them to finish.
            lock.unlock();
            if (turn()) {
                for (IOskoObserver* observer : observers_) observer->update();
            }
            lock.lock();
            wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stopping_; });
        }
    });
}

void DeviceDelete::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}
