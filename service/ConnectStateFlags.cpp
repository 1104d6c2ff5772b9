#include "ConnectStateFlags.h"

ConnectStateFlags& ConnectStateFlags::getInstance() {
    // Created on first use by whichever thread comes first; never freed.
    static ConnectStateFlags* flags = new ConnectStateFlags();
    return *flags;
}

void ConnectStateFlags::setCancelConnect(bool v) {
    cancelConnect_.exchange(v);
    if (v) callListeners();
}

void ConnectStateFlags::setServiceStopping(bool v) {
    serviceStopping_.exchange(v);
    if (v) callListeners();
}

void ConnectStateFlags::callListeners() {
    // Under the lock: a listener being removed waits until this call is over.
    std::lock_guard lock(listenersMutex_);
    for (const auto& [id, listener] : listeners_) listener();
}

std::uint64_t ConnectStateFlags::addCancelListener(CancelListener listener) {
    std::lock_guard lock(listenersMutex_);
    const std::uint64_t id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void ConnectStateFlags::removeCancelListener(std::uint64_t id) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}
