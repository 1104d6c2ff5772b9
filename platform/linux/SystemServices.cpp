#include "SystemServices.h"

#include "platform/PlatformHost.h"

namespace platform {

void PlatformHost::useSystemServices() {
    systemServices_ = std::make_unique<SystemServices>();
    std::string error;
    systemServices_->bus = dbus::SystemBus::open(settings_.systemBusAddress, error);
    if (!systemServices_->bus) debugOutput_->write("system services: " + error);

    // ---- Bluetooth: BlueZ ----

    // ---- Wi-Fi: NetworkManager and wpa_supplicant ----

    // ---- user sessions: logind ----
}

}  // namespace platform
