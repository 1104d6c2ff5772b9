#include "SystemServices.h"

#include <future>

#include "platform/PlatformHost.h"

namespace platform {

std::vector<SystemArea> PlatformHost::systemAreas() const {
    return systemServices_ ? systemServices_->areas : std::vector<SystemArea>{};
}

void PlatformHost::beginStop() {
    if (systemServices_ && systemServices_->bus) systemServices_->bus->beginStop();
}

std::unique_ptr<dbus::SystemBus> PlatformHost::openSystemBus(std::string& error) {
    return dbus::SystemBus::open(settings_.systemBusAddress, error,
                                 [this](const std::string& line) { debugOutput_->write(line); });
}

void PlatformHost::useSystemServices() {
    systemServices_ = std::make_unique<SystemServices>();
    std::string error;
    systemServices_->bus = openSystemBus(error);
    if (!systemServices_->bus) debugOutput_->write("system services: " + error);
    dbus::SystemBus* const bus = systemServices_->bus.get();
    auto debugLine = [this](const std::string& line) { debugOutput_->write(line); };
    systemServices_->report(*debugOutput_, "USB phones",
                            settings_.realUsb ? "udev and libusb" : "the simulated PC's only (HARBO_USB=none)");
    systemServices_->report(*debugOutput_, "network adapters", "the kernel's (getifaddrs, /sys/class/net)");

    // ---- user sessions: logind, started beside BlueZ ----
    // Each waits a bounded moment for its daemon's first answer; side by side, two daemons that
    // hang at the machine's start hold the service's start up once, not twice.
    auto sessionsStarting = std::async(std::launch::async, [this, bus, debugLine] {
        return std::make_unique<logind::LogindSessions>(
            bus, logind::LogindSessions::Options{settings_.stateDir, logind::systemAccount, debugLine});
    });

    // ---- Bluetooth: BlueZ ----
    systemServices_->bluez = std::make_unique<bluez::BluezBackend>(
        systemServices_->bus.get(), *adapters_, [this](const std::string& line) { debugOutput_->write(line); });
    bluetooth_ = &systemServices_->bluez->bluetooth();
    bleAdvertising_ = &systemServices_->bluez->advertising();
    bleScanning_ = &systemServices_->bluez->scanning();
    gatt_ = &systemServices_->bluez->gatt();
    rfcomm_ = &systemServices_->bluez->rfcomm();
    adapters_ = &systemServices_->bluez->adapters();
    systemServices_->report(*debugOutput_, "Bluetooth", systemServices_->bluez->found() ? "BlueZ (org.bluez)" : "",
                            systemServices_->bluez->missing());

    // ---- Wi-Fi: NetworkManager and wpa_supplicant ----
    putWifiOnSystemServices();

    // ---- user sessions: logind ----
    // Who sits at the PC and the programs started for them. Without logind nobody counts as logged
    // on; the backend follows logind coming to the bus later.
    systemServices_->sessions = sessionsStarting.get();
    sessions_ = systemServices_->sessions.get();
    if (systemServices_->sessions->sessionsRead()) {
        systemServices_->report(*debugOutput_, "user sessions", "logind (org.freedesktop.login1)");
    } else if (systemServices_->sessions->reachable()) {
        systemServices_->report(*debugOutput_, "user sessions", "",
                                "org.freedesktop.login1 (logind) is on the system bus but did not answer in time: "
                                "nobody counts as logged on until it answers; it is asked again");
    } else {
        systemServices_->report(
            *debugOutput_, "user sessions", "",
            std::string(bus ? "org.freedesktop.login1 (logind) is not on the system bus"
                            : "logind cannot be asked without the system bus") +
                ": nobody counts as logged on, so no prompt or PC client is started for a user, the user's folders "
                "are not found and logons and logoffs are not seen");
    }
    // The settings pages open in the console user's desktop, as that user.
    systemServices_->launcher =
        std::make_unique<logind::DesktopLauncher>(*sessions_, *processes_, logind::DesktopLauncher::kDefaultSearchPath, debugLine);
    launcher_ = systemServices_->launcher.get();
    systemServices_->report(*debugOutput_, "settings pages", "the desktop's settings programs, as the console user");

    // ---- firewall: firewalld ----
    // Read only: whether the default zone's firewall is on.
    systemServices_->firewall = std::make_unique<firewalld::FirewalldFirewall>(bus);
    firewall_ = systemServices_->firewall.get();
    if (bus && bus->hasOwner("org.fedoraproject.FirewallD1")) {
        systemServices_->report(*debugOutput_, "firewall", "firewalld (org.fedoraproject.FirewallD1)");
    } else {
        systemServices_->report(*debugOutput_, "firewall", "",
                                "org.fedoraproject.FirewallD1 (firewalld) is not on the system bus: the PC reads as "
                                "having no firewall (\"firewall\" 0 in the system status)");
    }
}

// ---- Wi-Fi: NetworkManager and wpa_supplicant ----

void PlatformHost::putWifiOnSystemServices() {
    SystemServices& services = *systemServices_;
    // Without a bus the backends answer as a PC without Wi-Fi; the adapter list keeps whatever the
    // host had, with the Wi-Fi Direct adapter added while wpa_supplicant offers one.
    networkmanager::WifiServices::Options wifiOptions;
    wifiOptions.stateFolder = settings_.stateDir;  // the Wi-Fi Direct group's DHCP leases
    wifiOptions.log = [this](const std::string& line) { debugOutput_->write(line); };
    services.wifi = std::make_unique<networkmanager::WifiServices>(services.bus.get(), *adapters_, wifiOptions);
    wlan_ = &services.wifi->wlan();
    tethering_ = &services.wifi->tethering();
    wifiDirect_ = &services.wifi->wifiDirect();
    adapters_ = &services.wifi->adapters();
    const auto presence = services.wifi->presence();
    services.report(*debugOutput_, "Wi-Fi", presence.backends, presence.missing);
}

void PlatformHost::useSystemWifiOnly() {
    systemServices_ = std::make_unique<SystemServices>();
    std::string error;
    systemServices_->bus = openSystemBus(error);
    if (!systemServices_->bus) debugOutput_->write("system services: " + error);
    putWifiOnSystemServices();
}

}  // namespace platform
