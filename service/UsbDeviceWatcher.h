#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/device_notifications.h"

namespace osko {

// A watcher of the device interfaces of one class, as the USB watchers use it: started, it first
// reports the interfaces already present as additions (so a phone plugged in before the service
// started is handled as a new one), then every addition and removal, on the platform's thread.
class UsbDeviceWatcher {
public:
    using Handler = std::function<void(const platform::DeviceInterface&)>;
    UsbDeviceWatcher(std::string classGuid, Handler onAdd, Handler onRemoved);
    ~UsbDeviceWatcher();
    UsbDeviceWatcher(const UsbDeviceWatcher&) = delete;
    UsbDeviceWatcher& operator=(const UsbDeviceWatcher&) = delete;

    // False (logged) when the platform refuses the registration or is started already.
    bool Start();
    // No handler runs after it returns (unless it is called from a handler). Stopped: nothing.
    void Stop();

private:
    const std::string classGuid_;
    Handler onAdd_;
    Handler onRemoved_;
    std::mutex mutex_;
    int registration_ = 0;
};

}  // namespace osko
