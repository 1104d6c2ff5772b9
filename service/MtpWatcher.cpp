/*
 * Turns arrivals and removals of MTP interfaces into connection attempts and their cancellation.
 * An arrival goes on only with the suite installed and the debug interfaces listed, and is then
 * compared with each listed id; one match ends the handling. start() and stop() run in opposite
 * orders, so that attempts are allowed before arrivals are reported and ended after the watching
 * stops.
 */
#include "MtpWatcher.h"

#include "ApplicationRuningMonitor.h"
#include "UsbAllowedWindow.h"
#include "UsbFastConnection.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"
#include "platform/usb.h"

namespace osko {

// The callbacks capture this. deviceWatcher_ is the last member declared, so it is destroyed
// first, while the members its callbacks use still exist.
MtpWatcher::MtpWatcher(Worker* worker)
    : worker_(worker),
      deviceWatcher_(std::string(platform::usb::kMtpInterfaceClass), [this](const auto& d) { onAdd(d); },
                     [this](const auto& d) { onRemoved(d); }) {}

bool MtpWatcher::start() {
    UsbFastConnection::resumeAttempts();
    return deviceWatcher_.Start();
}

void MtpWatcher::stop() {
    deviceWatcher_.Stop();
    UsbFastConnection::stopAttempts();
}

void MtpWatcher::onAdd(const platform::DeviceInterface& device) {
    OSKO_LOG(2, "mtp onAdd ... %s", device.id.c_str());
    std::string program, folder;
    if (!Utils::getTarnboxInstallPath(program, folder)) {
        OSKO_LOG(2, "tarnbox is not installed, no usb fast connect");
        return;
    }
    int pid = 0;
    if (!ApplicationRuningMonitor::isAppRunning("tarnbox.exe", pid) && !usbAutoOpenTarnbox_.refresh()) {
        OSKO_LOG(2, "usbAutoOpenTarnbox is false, tarnbox will not be opened automatically");
    }
    platform::CallResult result;
    const auto debugInterfaces =
        platform::current().deviceNotifications.presentInterfaces(std::string(platform::usb::kAdbInterfaceClass), result);
    // A failed listing is not an empty one: it cannot show whether this phone's debugging is
    // already on, so no attempt is made.
    if (!result) {
        OSKO_LOG(2, "the adb interfaces cannot be listed (0x%08x)", result.code);
        return;
    }
    for (const auto& adb : debugInterfaces) {
        if (isSameUsbDevice(device.id, adb.id)) {
            OSKO_LOG(2, "this mtp device adb already opened ...");
            return;
        }
    }
    OSKO_LOG(2, "connctPhone start");
    UsbFastConnection::startAttempt(device.id, worker_, true);
    OSKO_LOG(2, "connctPhone end");
}

void MtpWatcher::onRemoved(const platform::DeviceInterface& device) {
    OSKO_LOG(2, "onRemoved ... %s", device.id.c_str());
    UsbFastConnection::deviceRemoved(device.id);
    // Only this phone's prompt: another phone's answer is not the user's word on this one.
    usbAllowedWindow().killUsbAllowWindowOf(device.id);
}

bool MtpWatcher::isSameUsbDevice(const std::string& mtpInterfaceId, const std::string& adbInterfaceId) {
    const auto mtp = split(mtpInterfaceId, "#");
    const auto adb = split(adbInterfaceId, "#");
    if (mtp.size() != 4 || adb.size() != 4) return false;
    const auto mtpInstance = split(mtp[2], "&");
    const auto adbInstance = split(adb[2], "&");
    if (mtpInstance.size() != 4 || adbInstance.size() != 4) return false;
    // For example, third pieces "7&2a3b4c&0&0000" and "7&2a3b4c&0&0001" match on "2a3b4c"; the
    // differing last fields are not compared.
    return mtpInstance[1] == adbInstance[1];
}

std::vector<std::string> MtpWatcher::split(const std::string& text, const std::string& delimiter) {
    // An empty delimiter would be found at start each time without moving it on, and the loop
    // would never end. With "#", "a##b" gives "a", "" and "b".
    if (delimiter.empty()) return {text};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(delimiter, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

}  // namespace osko
