#pragma once

#include <memory>

#include "bluez/BluezBackend.h"
#include "dbus/SystemBus.h"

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

    // ---- Bluetooth: BlueZ ----
    // The radio, BLE advertising and scanning, GATT, RFCOMM and the Bluetooth adapter's entry in
    // the adapter list; no adapter when BlueZ is not there.
    std::unique_ptr<bluez::BluezBackend> bluez;

    // ---- Wi-Fi: NetworkManager and wpa_supplicant ----

    // ---- user sessions: logind ----
};

}  // namespace platform
