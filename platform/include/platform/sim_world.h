#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sim_adapters.h"
#include "platform/sim_ble_advertising.h"
#include "platform/sim_ble_scanning.h"
#include "platform/sim_bluetooth.h"
#include "platform/sim_firewall.h"
#include "platform/sim_gatt.h"
#include "platform/sim_launcher.h"
#include "platform/sim_portable_devices.h"
#include "platform/sim_wlan.h"
#include "platform/sim_world_phones.h"
#include "platform/sim_rfcomm.h"
#include "platform/sim_sessions.h"
#include "platform/sim_device_notifications.h"
#include "platform/sim_tethering.h"
#include "platform/sim_usb_bus.h"
#include "platform/sim_wifi_direct.h"

namespace platform::sim {

// The simulated world: the PC's radios and everything this machine has no hardware or OS service
// for, and the simulated phones that meet them. Each area adds its simulated implementation as a
// member here; tests and scenarios script the world through those members.
//
// Platform callbacks (radio notifications, connection arrivals) arrive on the world's own thread,
// as they arrive on a platform thread on the real system: areas hand them to post().
class SimWorld {
public:
    SimWorld();
    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // Runs fn on the world's callback thread, after everything posted before it.
    void post(std::function<void()> fn);
    // Waits until everything posted so far has run (false on time-out). Not from the world's thread.
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The caller runs on the world's callback thread.
    bool isWorldThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // ---- WLAN ----
    SimWlan& wlan() { return wlan_; }
    // ---- RFCOMM: simulated phones' services, reached over socket pairs ----
    SimRfcomm& rfcomm() { return *rfcomm_; }
    // ---- user sessions and tokens ----
    SimSessions& sessions() { return sessions_; }

    // ---- Bluetooth adapter and radio, network adapters, firewall ----
    SimBluetooth& bluetooth() { return bluetooth_; }
    SimAdapters& adapters() { return adapters_; }
    SimFirewall& firewall() { return firewall_; }

    // ---- URI launcher of the user's session (settings pages) ----
    SimLauncher& launcher() { return launcher_; }

    // ---- mobile hotspot (tethering of the internet connection) ----
    SimTethering& tethering() { return tethering_; }
    // ---- USB device interfaces ----
    SimDeviceNotifications& deviceNotifications() { return deviceNotifications_; }

    // ---- Wi-Fi Direct group owner ----
    SimWifiDirect& wifiDirect() { return wifiDirect_; }

    // ---- the PC's BLE advertisement publishers ----
    SimBleAdvertising& bleAdvertising() { return bleAdvertising_; }

    // ---- Bluetooth LE GATT: simulated phones as GATT servers ----
    SimGatt& gatt() { return gatt_; }

    // ---- portable devices: simulated MTP phones on the USB bus ----
    SimPortableDevices& portableDevices() { return portableDevices_; }
    // ---- the air around the PC: its BLE advertisement watchers and the phones they hear ----
    SimBleScanning& bleScanning() { return bleScanning_; }
    // ---- phones plugged in over USB: their MTP phone and their interfaces' arrivals ----
    SimUsbBus& usbBus() { return usbBus_; }

    // ---- the world file's phones, each played by a thread of its own ----
    SimScriptedPhones& scriptedPhones() { return scriptedPhones_; }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;

    // Areas' members. The world's thread is joined before they go, so posted work never sees
    // them destroyed.
    SimWlan wlan_{*this};
    std::unique_ptr<SimRfcomm> rfcomm_ = std::make_unique<SimRfcomm>(*this);
    SimSessions sessions_{*this};
    SimBluetooth bluetooth_{*this};
    SimAdapters adapters_;
    SimFirewall firewall_;
    // ---- URI launcher ----
    SimLauncher launcher_;
    // ---- mobile hotspot ----
    SimTethering tethering_;
    SimDeviceNotifications deviceNotifications_;
    // ---- Wi-Fi Direct group owner ----
    SimWifiDirect wifiDirect_{*this};
    // ---- BLE advertisement publishers (they ask the radio above) ----
    SimBleAdvertising bleAdvertising_{*this, bluetooth_};
    // ---- Bluetooth LE GATT ----
    SimGatt gatt_{*this};
    // ---- portable devices ----
    SimPortableDevices portableDevices_;
    // ---- BLE advertisement watchers (the air's phones are the GATT phones above) ----
    SimBleScanning bleScanning_{*this, bluetooth_, gatt_, bleAdvertising_};
    // ---- the USB bus (it plugs into the two areas above) ----
    SimUsbBus usbBus_{deviceNotifications_, portableDevices_};
    // ---- scripted phones (stopped first: they use every area above) ----
    SimScriptedPhones scriptedPhones_{*this};
};

}  // namespace platform::sim
