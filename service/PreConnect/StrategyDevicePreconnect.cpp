#include "PreConnect/StrategyDevicePreconnect.h"

#include <future>

#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "Utils/LogMacros.h"

namespace {

constexpr const char* kSuccess = "success";
constexpr const char* kFailed = "failed";

// Waits for a task that was queued and has not finished, at most timeout; true when it ended with
// its channel connected. An empty future (nothing queued) is not waited for.
bool waitFor(const std::shared_future<bool>& task, std::chrono::seconds timeout) {
    return task.valid() && task.wait_for(timeout) == std::future_status::ready && task.get();
}

}  // namespace

void PreconnectResultSlot::post(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        result_ = text;
        done_ = true;
    }
    posted_.notify_all();
}

std::optional<bool> PreconnectResultSlot::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, timeout, [this] { return done_ && (result_ == kSuccess || result_ == kFailed); })) {
        return std::nullopt;
    }
    return result_ == kSuccess;
}

bool PreconnectResultSlot::isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

PreconnectResultMap& PreconnectResultMap::getInstance() {
    static PreconnectResultMap* const instance = new PreconnectResultMap();
    return *instance;
}

void PreconnectResultMap::setSlot(const std::shared_ptr<PreconnectResultSlot>& slot) {
    std::lock_guard lock(mutex_);
    slots_.emplace(slot->deviceId, slot);
}

void PreconnectResultMap::takeSlot(const std::shared_ptr<PreconnectResultSlot>& slot) {
    std::lock_guard lock(mutex_);
    auto [first, last] = slots_.equal_range(slot->deviceId);
    for (auto it = first; it != last; ++it) {
        if (it->second == slot) {
            slots_.erase(it);
            return;
        }
    }
}

bool PreconnectResultMap::postResult(const std::string& deviceId, const std::string& result) {
    std::lock_guard lock(mutex_);
    auto [first, last] = slots_.equal_range(deviceId);
    for (auto it = first; it != last; ++it) it->second->post(result);
    return true;
}

std::size_t PreconnectResultMap::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

bool StrategyDevicePreconnect::addUserPickPreconnectDeviceId(std::string deviceId) {
    OSKO_LOG(2, "add user pick preconnet deviceId: %s \t", deviceId.c_str());
    const auto manager = DeviceWaitForPreConnectManager::getInstance();
    const auto device = manager->getDevice(deviceId);
    if (!device) return false;
    std::shared_future<bool> wlanTask = manager->submitWlanPreThreadPoolTask(device, DeviceWaitForPreConnectManager::kModeUserPick);
    const auto bt = device->getDevice(EConnectType::Bluetooth);
    // The phone's device-info request tells it that the user picked it.
    if (bt) bt->setConnectNow(true);
    std::shared_future<bool> btTask = manager->submitBtPreThreadPoolTask(device, DeviceWaitForPreConnectManager::kModeUserPick);
    const auto done = [&](bool connected) {
        if (bt) bt->setConnectNow(false);
        if (connected) OSKO_LOG(2, "user pick deviceId: %s preconnect success \t", deviceId.c_str());
        return connected;
    };
    // The attempt's own outcome counts even when another caller closed the channel again since.
    if (waitFor(wlanTask, kWlanWait) || device->isConnected()) {
        // The Bluetooth task goes on in its pool without being waited for.
        return done(true);
    }
    return done(waitFor(btTask, kBtWait) || device->isConnected());
}

bool StrategyDevicePreconnect::preconnectDeviceByDeviceId(const std::string& deviceId) {
    if (const auto device = DeviceWaitForPreConnectManager::getInstance()->getDevice(deviceId);
        device && device->isConnected()) {
        OSKO_LOG(2, "This device is already preconnect success \t");
        if (!device->isWlanConnected()) return true;
        OSKO_LOG(2, "Preconnect type is FARAWAYWLAN, Currrent stata is connected , so disconnect it and try preconnect "
                    "again \t");
        device->disconnect(EConnectType::WLAN);
    }
    auto slot = std::make_shared<PreconnectResultSlot>(deviceId);
    PreconnectResultMap& results = PreconnectResultMap::getInstance();
    results.setSlot(slot);
    // This call's own outcome goes into its own slot.
    slot->post(addUserPickPreconnectDeviceId(deviceId) ? kSuccess : kFailed);
    const std::optional<bool> answer = slot->wait(kResultWait);
    results.takeSlot(slot);
    return answer.value_or(false);
}
