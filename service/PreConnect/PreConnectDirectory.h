#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceHandler/IFarawayDevice.h"

class DeviceWaitForPreConnect;

// How the channels' helpers reach the remembered phones without knowing who keeps them: the
// remembered-device manager installs a finder (by phone id) and the push of the remembered-device
// list to the PC suite. Until something is installed no phone is found and a list change goes
// nowhere. One per process, never destroyed (threads of the channels may use it until the end).
class PreConnectDirectory {
public:
    using Finder = std::function<std::shared_ptr<DeviceWaitForPreConnect>(const std::string& id)>;
    using ListChanged = std::function<void()>;
    // A connected channel of a phone ended: by the phone (or its link), or by a disconnect. Must
    // return at once: it runs on the channel's own threads and under the callers' locks.
    using ChannelEnded = std::function<void(const std::string& id, EConnectType type, bool byPhone)>;

    static PreConnectDirectory& getInstance();

    // owner: who installs (the remembered-device manager); uninstall takes away only its own.
    void install(Finder finder, ListChanged listChanged, ChannelEnded channelEnded = nullptr,
                 const void* owner = nullptr);
    void uninstall(const void* owner);
    void clear();
    // The phone with this id; null when none is known.
    std::shared_ptr<DeviceWaitForPreConnect> findDevice(const std::string& id) const;
    // Asks for the remembered-device list to be pushed to the PC suite; returns at once.
    void deviceListChanged() const;
    // Tells whoever keeps the phones that a channel ended; returns at once.
    void channelEnded(const std::string& id, EConnectType type, bool byPhone) const;

private:
    PreConnectDirectory() = default;

    mutable std::mutex mutex_;
    Finder finder_;
    ListChanged listChanged_;
    ChannelEnded channelEnded_;
    const void* owner_ = nullptr;
};
