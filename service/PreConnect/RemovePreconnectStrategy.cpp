#include "PreConnect/RemovePreconnectStrategy.h"

#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {


// Elapsed milliseconds since then; 0 when then lies ahead.
std::uint64_t ageMs(std::uint64_t then) {
    const std::uint64_t now = platform::steadyNowMs();
    return now > then ? now - then : 0;
}

}  // namespace

RemovePreconnectStrategy::RemovePreconnectStrategy(int farawayDays, int nearbySeconds)
    : farawayDays_(farawayDays), nearbySeconds_(nearbySeconds) {}

bool RemovePreconnectStrategy::procPreRemoveStrategy() {
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    // Every enabled phone that is listed, or seen nearby: the nearby rule holds for a phone the
    // list never named too, else a phone once seen over BLE would stay in the map for good.
    std::vector<DeviceWaitForPreConnectManager::Device> devices;
    for (const auto& d : manager->getAllDevices()) {
        if (d->isEnabled() && (d->isFaraway() || d->isNearbyValid())) devices.push_back(d);
    }
    if (devices.empty()) return false;
    for (const auto& device : devices) {
        if (device->isConnected()) continue;
        bool removed = false;
        if (device->isFaraway()) {
            farawayDevicesRemoveStrategy(device, removed);
            if (!removed && device->isNearbyValid()) nearbyDevicesRemoveStrategy(device, removed);
        } else if (device->isNearbyValid()) {
            nearbyDevicesRemoveStrategy(device, removed);
        }
        if (removed) {
            OSKO_LOG(2, " Delete over time not found device which deviceId is :%s!\n", device->getDeviceId().c_str());
        }
    }
    return true;
}

void RemovePreconnectStrategy::farawayDevicesRemoveStrategy(const std::shared_ptr<DeviceWaitForPreConnect>& device,
                                                            bool& removed) {
    removed = false;
    std::shared_ptr<IFarawayDevice> channel = device->getDevice(EConnectType::WLAN);
    if (!channel) channel = device->getDevice(EConnectType::Bluetooth);
    if (!channel) {
        OSKO_LOG(2, " FarawayDevice which 's deviceId is:%s not exist yet", device->getDeviceId().c_str());
        return;
    }
    const std::uint64_t days = ageMs(channel->getDiscoverTime()) / kDayMs;
    if (days < static_cast<std::uint64_t>(farawayDays_)) return;
    device->setFaraway(false);
    if (!device->isNearbyValid()) {
        DeviceWaitForPreConnectManager::getInstance()->removeDevice(device->getDeviceId());
        removed = true;
    }
}

void RemovePreconnectStrategy::nearbyDevicesRemoveStrategy(const std::shared_ptr<DeviceWaitForPreConnect>& device,
                                                           bool& removed) {
    removed = false;
    if (device->getBleDeviceId().empty()) {
        OSKO_LOG(2, " BleDeviceV2 which 's deviceId is:%s not exist yet", device->getDeviceId().c_str());
        return;
    }
    // The BLE registry drops a sighting it has not heard for a while: a sighting it no longer
    // holds is older than any nearby limit.
    const std::optional<std::uint64_t> seen = device->bleLastSeen();
    const std::uint64_t seconds = seen ? ageMs(*seen) / 1000 : UINT64_MAX;
    if (seconds < static_cast<std::uint64_t>(nearbySeconds_)) return;
    device->setNearby(false);
    device->setBleDevice(nullptr);
    if (!device->isFaraway()) {
        DeviceWaitForPreConnectManager::getInstance()->removeDevice(device->getDeviceId());
        removed = true;
    }
}

RemoveStrategyThread::~RemoveStrategyThread() { stop(); }

void RemoveStrategyThread::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { run(); });
}

void RemoveStrategyThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RemoveStrategyThread::run() {
    OSKO_LOG(2, "start RemoveStrategyThread!\n");
    RemovePreconnectStrategy strategy(kFarawayDays, kNearbySeconds);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        strategy.procPreRemoveStrategy();
        lock.lock();
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
}
