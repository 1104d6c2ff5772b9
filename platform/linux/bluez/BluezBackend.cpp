#include "BluezBackend.h"

#include <utility>

namespace platform::bluez {

BluezBackend::BluezBackend(dbus::SystemBus* bus, IAdapters& adapters, BluezCore::Log log,
                           std::filesystem::path sysfsRoot, BluezCore::Timings timings, bool settleNow)
    : core_(std::make_shared<BluezCore>(bus, std::move(log), timings)),
      bluetooth_(core_, std::move(sysfsRoot)),
      advertising_(core_),
      scanning_(core_),
      gatt_(core_),
      rfcomm_(core_),
      adapters_(adapters, core_),
      bus_(bus) {
    bluetooth_.guardRadioOff(
        [this](const std::string& adapter, std::chrono::steady_clock::time_point deadline) {
            advertising_.holdOff(adapter, deadline);
        },
        [this] { advertising_.resume(); });
    core_->begin();
    if (settleNow) settle();
}

void BluezBackend::settle() {
    if (std::exchange(settled_, true)) return;
    found_ = core_->settle();
    if (found_) return;
    if (bus_ && core_->bluezPresent()) {
        missing_ = "BlueZ (org.bluez) is on the system bus but did not answer in time: the PC has no Bluetooth "
                   "adapter (no BLE advertising, scanning, GATT or RFCOMM) until it answers; it is asked again";
        return;
    }
    missing_ = bus_ ? "BlueZ (org.bluez) was not found on the system bus: the PC has no Bluetooth adapter (no BLE "
                      "advertising, scanning, GATT or RFCOMM) until BlueZ appears"
                    : "BlueZ cannot be reached without the system bus: the PC has no Bluetooth adapter (no BLE "
                      "advertising, scanning, GATT or RFCOMM)";
}

BluezBackend::~BluezBackend() { core_->shutdown(); }

}  // namespace platform::bluez
