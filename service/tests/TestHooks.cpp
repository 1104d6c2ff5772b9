// The resets that give each test of a test program the process-wide state of a freshly started
// service (FreshProcessState.cpp). They are built into the test programs only: the service itself
// never empties these records.
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "EventManager.h"
#include "ProcessObserverRegistry.h"
#include "Utils/ProcessCaches.h"
#include "Utils/TestHooks.h"
#include "Utils/Utils.h"

void EventManager::clearForTest() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

void ProcessObserverRegistry::clearForTest() {
    stopWatchers();
    std::lock_guard lock(mutex_);
    observers_.clear();
}

void BleDevicesManagerV2::clearForTest() {
    std::lock_guard lock(mutex_);
    devices_.clear();
}

void osko::Utils::resetWindowsBuildCacheForTest() {
    processcaches::WindowsBuild& cache = processcaches::windowsBuild();
    std::lock_guard lock(cache.mutex);
    cache.value.store(processcaches::kBuildUnset, std::memory_order_release);
}

void osko::testhooks::resetSystemAccountCache() { processcaches::systemAccount().store(false); }
