/*
 * Reacts to USB debug interfaces reported by the device watcher, whose two callbacks lead to onAdd
 * and onRemoved. An arrival starts at most one program, and an installed suite rules out the
 * product client even when the suite is not started. A removal is only logged.
 */
#include "AdbWatcher.h"

#include "ApplicationRuningMonitor.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/usb.h"

namespace osko {

AdbWatcher::AdbWatcher()
    : deviceWatcher_(std::string(platform::usb::kAdbInterfaceClass), [this](const auto& d) { onAdd(d); },
                     [this](const auto& d) { onRemoved(d); }) {}

void AdbWatcher::onAdd(const platform::DeviceInterface& device) {
    OSKO_LOG(2, "onAdd ... %s", device.id.c_str());
    const std::string& name = device.name;
    std::string program, folder;
    if (Utils::getTarnboxInstallPath(program, folder)) {
        int pid = 0;
        if (ApplicationRuningMonitor::isAppRunning("tarnbox.exe", pid)) return;
        // The setting is read again on each arrival that gets here.
        if (usbAutoOpenTarnbox_.refresh()) Utils::startTarnbox(program, "127.0.0.1", name, -1, "", "", true, false, "");
        return;
    }
    program.clear();
    folder.clear();
    if (Utils::isAutoStartEnable() && Utils::getKapoInstallPath(program, folder)) {
        Utils::startKapo(program, "127.0.0.1", name, -1, true);
    }
}

void AdbWatcher::onRemoved(const platform::DeviceInterface& device) {
    OSKO_LOG(2, "onRemoved ... %s", device.id.c_str());
}

}  // namespace osko
