#pragma once

#include <cstddef>
#include <shared_mutex>
#include <vector>

#include "DeviceHandler/IOskoObserver.h"

// A list of observers of one device registry, told in the order they were added. The list may
// change while it is being told: notifyAll() holds a shared lock, add() and remove() wait for it,
// so once remove() returns the removed observer is not called any more. An observer's update()
// must not change the list it is called from.
class DeviceObserverList {
public:
    DeviceObserverList() = default;
    DeviceObserverList(const DeviceObserverList&) = delete;
    DeviceObserverList& operator=(const DeviceObserverList&) = delete;

    void add(IOskoObserver* observer);
    void remove(IOskoObserver* observer);
    // update() on every observer, in order.
    void notifyAll();
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<IOskoObserver*> observers_;
};
