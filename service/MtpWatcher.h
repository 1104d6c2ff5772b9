#pragma once

#include <string>
#include <vector>

#include "UsbAutoOpenSetting.h"
#include "UsbDeviceWatcher.h"

namespace osko {

class Worker;

// Watches MTP interfaces of phones plugged in over USB. With the PC suite installed, an arriving
// MTP interface whose device shows no Android debug interface gets a USB fast connection attempt
// (UsbFastConnection, with the consent prompt); a removal forgets the phone, ends its attempt and
// closes its prompt.
class MtpWatcher {
public:
    explicit MtpWatcher(Worker* worker);
    MtpWatcher(const MtpWatcher&) = delete;
    MtpWatcher& operator=(const MtpWatcher&) = delete;

    // The service's start and stop. The stop also cancels and joins the fast connection attempts.
    bool start();
    void stop();

    void onAdd(const platform::DeviceInterface& device);
    void onRemoved(const platform::DeviceInterface& device);

    // The MTP and the debug interface of one composite device: their ids' third "#" pieces have the
    // same second "&" field (the device instance), compared exactly. Ids that do not have four "#"
    // pieces with four "&" fields in the third never are.
    static bool isSameUsbDevice(const std::string& mtpInterfaceId, const std::string& adbInterfaceId);
    // The pieces between delimiters, empty ones and the last included; an empty delimiter gives
    // the whole text.
    static std::vector<std::string> split(const std::string& text, const std::string& delimiter);

    UsbAutoOpenSetting& setting() { return usbAutoOpenTarnbox_; }

private:
    Worker* worker_;
    UsbAutoOpenSetting usbAutoOpenTarnbox_;
    UsbDeviceWatcher deviceWatcher_;
};

}  // namespace osko
