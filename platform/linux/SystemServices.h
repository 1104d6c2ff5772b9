#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bluez/BluezBackend.h"
#include "dbus/SystemBus.h"
#include "firewalld/FirewalldFirewall.h"
#include "logind/DesktopLauncher.h"
#include "logind/LogindSessions.h"
#include "platform/PlatformHost.h"
#include "networkmanager/WifiServices.h"

namespace platform {

// The backends over this machine's system services, for a run without a simulated world. They
// share one system-bus connection; its event thread stops before any backend goes, so no signal
// handler runs on a backend that is being destroyed.
struct SystemServices {
    SystemServices() = default;
    ~SystemServices() {
        if (bus) bus->stopEventLoop();
    }
    SystemServices(const SystemServices&) = delete;
    SystemServices& operator=(const SystemServices&) = delete;

    // Null when the system bus cannot be reached: then every area reports no adapter.
    std::unique_ptr<dbus::SystemBus> bus;  // first member: destroyed after every backend
    // When the backends were made (and sent their first reads); the start-up report is settled once.
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::once_flag settled;

    // The start-up report: one line per area. `missing` (when set) also goes to the debug output
    // once, as "<area>: <missing>".
    std::vector<SystemArea> areas;
    void report(IDebugOutput& debug, std::string area, std::string backend, std::string missing = {}) {
        if (!missing.empty()) debug.write(area + ": " + missing);
        areas.push_back({std::move(area), std::move(backend), std::move(missing)});
    }

    // ---- Bluetooth: BlueZ ----
    // The radio, BLE advertising and scanning, GATT, RFCOMM and the Bluetooth adapter's entry in
    // the adapter list; no adapter when BlueZ is not there.
    std::unique_ptr<bluez::BluezBackend> bluez;

    // ---- Wi-Fi: NetworkManager and wpa_supplicant ----
    std::unique_ptr<networkmanager::WifiServices> wifi;

    // ---- user sessions: logind ----
    std::unique_ptr<logind::LogindSessions> sessions;
    std::unique_ptr<logind::DesktopLauncher> launcher;

    // ---- firewall: firewalld ----
    std::unique_ptr<firewalld::FirewalldFirewall> firewall;
};

}  // namespace platform
