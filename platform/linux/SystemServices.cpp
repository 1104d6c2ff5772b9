#include "SystemServices.h"

#include "platform/PlatformHost.h"

namespace platform {

void PlatformHost::useSystemServices() {
    systemServices_ = std::make_unique<SystemServices>();
    std::string error;
    systemServices_->bus = dbus::SystemBus::open(settings_.systemBusAddress, error);
    if (!systemServices_->bus) debugOutput_->write("system services: " + error);

    // ---- Bluetooth: BlueZ ----
    systemServices_->bluez = std::make_unique<bluez::BluezBackend>(
        systemServices_->bus.get(), *adapters_, [this](const std::string& line) { debugOutput_->write(line); });
    bluetooth_ = &systemServices_->bluez->bluetooth();
    bleAdvertising_ = &systemServices_->bluez->advertising();
    bleScanning_ = &systemServices_->bluez->scanning();
    gatt_ = &systemServices_->bluez->gatt();
    rfcomm_ = &systemServices_->bluez->rfcomm();
    adapters_ = &systemServices_->bluez->adapters();

    // ---- Wi-Fi: NetworkManager and wpa_supplicant ----

    // ---- user sessions: logind ----
}

}  // namespace platform
