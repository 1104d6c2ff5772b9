/*
 * Holds the installed callbacks and forwards calls to them. Each forwarding method copies its
 * callback under the lock and runs the copy after releasing it, so a callback may call back into
 * this class without deadlock.
 */
#include "PreConnect/PreConnectDirectory.h"

PreConnectDirectory& PreConnectDirectory::getInstance() {
    static PreConnectDirectory* const instance = new PreConnectDirectory();
    return *instance;
}

void PreConnectDirectory::install(Finder finder, ListChanged listChanged, ChannelEnded channelEnded,
                                  const void* owner) {
    std::lock_guard lock(mutex_);
    finder_ = std::move(finder);
    listChanged_ = std::move(listChanged);
    channelEnded_ = std::move(channelEnded);
    owner_ = owner;
}

void PreConnectDirectory::uninstall(const void* owner) {
    std::lock_guard lock(mutex_);
    // A late uninstall by an earlier owner must not remove the callbacks a newer one has installed
    // since.
    if (owner_ != owner) return;
    finder_ = nullptr;
    listChanged_ = nullptr;
    channelEnded_ = nullptr;
    owner_ = nullptr;
}

// The defaulted arguments also empty channelEnded_ and owner_, so a later uninstall by the former
// owner changes nothing.
void PreConnectDirectory::clear() { install(nullptr, nullptr); }

std::shared_ptr<DeviceWaitForPreConnect> PreConnectDirectory::findDevice(const std::string& id) const {
    Finder finder;
    {
        std::lock_guard lock(mutex_);
        finder = finder_;
    }
    return finder ? finder(id) : nullptr;
}

void PreConnectDirectory::deviceListChanged() const {
    ListChanged changed;
    {
        std::lock_guard lock(mutex_);
        changed = listChanged_;
    }
    if (changed) changed();
}

void PreConnectDirectory::channelEnded(const std::string& id, EConnectType type, bool byPhone) const {
    ChannelEnded ended;
    {
        std::lock_guard lock(mutex_);
        ended = channelEnded_;
    }
    if (ended) ended(id, type, byPhone);
}
