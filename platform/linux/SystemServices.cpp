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
    putWifiOnSystemServices();

    // ---- user sessions: logind ----
}

// ---- Wi-Fi: NetworkManager and wpa_supplicant ----

void PlatformHost::putWifiOnSystemServices() {
    SystemServices& services = *systemServices_;
    // Without a bus the backends answer as a PC without Wi-Fi; the adapter list keeps whatever the
    // host had, with the Wi-Fi Direct adapter added while wpa_supplicant offers one.
    services.wifi = std::make_unique<networkmanager::WifiServices>(services.bus.get(), *adapters_);
    wlan_ = &services.wifi->wlan();
    tethering_ = &services.wifi->tethering();
    wifiDirect_ = &services.wifi->wifiDirect();
    adapters_ = &services.wifi->adapters();
    if (const std::string missing = services.wifi->missingServices(); !missing.empty()) debugOutput_->write(missing);
}

void PlatformHost::useSystemWifiOnly() {
    systemServices_ = std::make_unique<SystemServices>();
    std::string error;
    systemServices_->bus = dbus::SystemBus::open(settings_.systemBusAddress, error);
    if (!systemServices_->bus) debugOutput_->write("system services: " + error);
    putWifiOnSystemServices();
}

}  // namespace platform
