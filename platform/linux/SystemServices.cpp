#include "SystemServices.h"

#include <mutex>

#include "platform/PlatformHost.h"

namespace platform {

std::vector<SystemArea> PlatformHost::systemAreas() {
    if (!systemServices_) return {};
    std::call_once(systemServices_->settled, [this] { settleSystemServices(); });
    return systemServices_->areas;
}

void PlatformHost::beginStop() {
    if (systemServices_ && systemServices_->bus) systemServices_->bus->beginStop();
}

std::unique_ptr<dbus::SystemBus> PlatformHost::openSystemBus(std::string& error) {
    return dbus::SystemBus::open(settings_.systemBusAddress, error,
                                 [this](const std::string& line) { debugOutput_->write(line); });
}

// The backends are made without waiting for their daemons: each sends its first reads and follows
// the answers on its own thread. settleSystemServices() waits for those answers (bounded, side by
// side) when the start-up report is asked for, once the service's command API is open: daemons
// that hang at the machine's start hold up neither the API nor each other.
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

    // ---- Bluetooth: BlueZ ----
    systemServices_->bluez = std::make_unique<bluez::BluezBackend>(bus, *adapters_, debugLine, "/sys",
                                                                   bluez::BluezCore::Timings{}, false);
    bluetooth_ = &systemServices_->bluez->bluetooth();
    bleAdvertising_ = &systemServices_->bluez->advertising();
    bleScanning_ = &systemServices_->bluez->scanning();
    gatt_ = &systemServices_->bluez->gatt();
    rfcomm_ = &systemServices_->bluez->rfcomm();
    adapters_ = &systemServices_->bluez->adapters();

    // ---- Wi-Fi: NetworkManager and wpa_supplicant ----
    putWifiOnSystemServices(false);

    // ---- user sessions: logind ----
    // Who sits at the PC and the programs started for them. Without logind nobody counts as logged
    // on; the backend follows logind coming to the bus later.
    logind::LogindSessions::Options sessionOptions{settings_.stateDir, logind::systemAccount, debugLine};
    sessionOptions.settleNow = false;
    systemServices_->sessions = std::make_unique<logind::LogindSessions>(bus, std::move(sessionOptions));
    sessions_ = systemServices_->sessions.get();
    // The settings pages open in the console user's desktop, as that user.
    systemServices_->launcher =
        std::make_unique<logind::DesktopLauncher>(*sessions_, *processes_, logind::DesktopLauncher::kDefaultSearchPath, debugLine);
    launcher_ = systemServices_->launcher.get();

    // ---- firewall: firewalld ----
    // Read only: whether the default zone's firewall is on.
    systemServices_->firewall = std::make_unique<firewalld::FirewalldFirewall>(bus);
    firewall_ = systemServices_->firewall.get();
}

void PlatformHost::settleSystemServices() {
    SystemServices& services = *systemServices_;
    dbus::SystemBus* const bus = services.bus.get();
    // Every backend's first reads went out when it was made: each wait below counts from then, so
    // together they last as long as the slowest daemon's bound, not the sum of them.
    if (services.bluez) {
        services.bluez->settle();
        services.report(*debugOutput_, "Bluetooth", services.bluez->found() ? "BlueZ (org.bluez)" : "",
                        services.bluez->missing());
    }
    if (services.wifi) {
        services.wifi->settle(services.began + bluez::BluezTimings{}.startRead);
        const auto presence = services.wifi->presence();
        services.report(*debugOutput_, "Wi-Fi", presence.backends, presence.missing);
    }
    if (services.sessions) {
        services.sessions->settle();
        if (services.sessions->sessionsRead()) {
            services.report(*debugOutput_, "user sessions", "logind (org.freedesktop.login1)");
        } else if (services.sessions->reachable()) {
            services.report(*debugOutput_, "user sessions", "",
                            "org.freedesktop.login1 (logind) is on the system bus but did not answer in time: "
                            "nobody counts as logged on until it answers; it is asked again");
        } else {
            services.report(
                *debugOutput_, "user sessions", "",
                std::string(bus ? "org.freedesktop.login1 (logind) is not on the system bus"
                                : "logind cannot be asked without the system bus") +
                    ": nobody counts as logged on, so no prompt or PC client is started for a user, the user's "
                    "folders are not found and logons and logoffs are not seen");
        }
    }
    if (services.launcher) {
        services.report(*debugOutput_, "settings pages", "the desktop's settings programs, as the console user");
    }
    if (services.firewall) {
        if (bus && bus->hasOwner("org.fedoraproject.FirewallD1")) {
            services.report(*debugOutput_, "firewall", "firewalld (org.fedoraproject.FirewallD1)");
        } else {
            services.report(*debugOutput_, "firewall", "",
                            "org.fedoraproject.FirewallD1 (firewalld) is not on the system bus: the PC reads as "
                            "having no firewall (\"firewall\" 0 in the system status)");
        }
    }
}

// ---- Wi-Fi: NetworkManager and wpa_supplicant ----

void PlatformHost::putWifiOnSystemServices(bool settleNow) {
    SystemServices& services = *systemServices_;
    // Without a bus the backends answer as a PC without Wi-Fi; the adapter list keeps whatever the
    // host had, with the Wi-Fi Direct adapter added while wpa_supplicant offers one.
    networkmanager::WifiServices::Options wifiOptions;
    wifiOptions.stateFolder = settings_.stateDir;  // the Wi-Fi Direct group's DHCP leases
    wifiOptions.holdsStateFolder = settings_.holdsStateFolder;
    wifiOptions.settleNow = settleNow;
    wifiOptions.log = [this](const std::string& line) { debugOutput_->write(line); };
    wifiOptions.readBound = settings_.wifiReadBound;
    services.wifi = std::make_unique<networkmanager::WifiServices>(services.bus.get(), *adapters_, wifiOptions);
    wlan_ = &services.wifi->wlan();
    tethering_ = &services.wifi->tethering();
    wifiDirect_ = &services.wifi->wifiDirect();
    adapters_ = &services.wifi->adapters();
}

void PlatformHost::useSystemWifiOnly() {
    systemServices_ = std::make_unique<SystemServices>();
    std::string error;
    systemServices_->bus = openSystemBus(error);
    if (!systemServices_->bus) debugOutput_->write("system services: " + error);
    putWifiOnSystemServices(true);
}

}  // namespace platform
