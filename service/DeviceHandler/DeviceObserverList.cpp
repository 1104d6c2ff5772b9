/*
 * Keeps observers as plain pointers it doesn't own, so each must be removed before it is
 * destroyed. An observer added twice is told twice, and one remove() takes out both entries.
 */
#include "DeviceHandler/DeviceObserverList.h"

#include <algorithm>
#include <mutex>

void DeviceObserverList::add(IOskoObserver* observer) {
    if (!observer) return;
    std::unique_lock lock(mutex_);
    observers_.push_back(observer);
}

void DeviceObserverList::remove(IOskoObserver* observer) {
    std::unique_lock lock(mutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void DeviceObserverList::notifyAll() {
    std::shared_lock lock(mutex_);
    for (IOskoObserver* observer : observers_) observer->update();
}

std::size_t DeviceObserverList::size() const {
    std::shared_lock lock(mutex_);
    return observers_.size();
}
