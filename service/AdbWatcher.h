#pragma once

#include "UsbAutoOpenSetting.h"
#include "UsbDeviceWatcher.h"

namespace osko {

// Watches Android debug (ADB) USB interfaces. A phone's debug interface arriving starts, as the
// logged-on user, the PC suite with "--usb" (installed, not running, and its "config.json" asks for
// it with "usbAutoOpenTarnbox") or, without the suite, the product client with "--usb" (the user's
// "isUsbAutoStart" is 1). The phone's product name goes after "--n=", quoted.
class AdbWatcher {
public:
    AdbWatcher();
    AdbWatcher(const AdbWatcher&) = delete;
    AdbWatcher& operator=(const AdbWatcher&) = delete;

    // The service's start and stop.
    bool start() { return deviceWatcher_.Start(); }
    void stop() { deviceWatcher_.Stop(); }

    void onAdd(const platform::DeviceInterface& device);
    void onRemoved(const platform::DeviceInterface& device);

    UsbAutoOpenSetting& setting() { return usbAutoOpenTarnbox_; }

private:
    UsbAutoOpenSetting usbAutoOpenTarnbox_;
    UsbDeviceWatcher deviceWatcher_;
};

}  // namespace osko
