#pragma once

#include "platform/adapters.h"
#include "platform/ble_advertising.h"
#include "platform/ble_scanning.h"
#include "platform/bluetooth.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/firewall.h"
#include "platform/device_notifications.h"
#include "platform/gatt.h"
#include "platform/launcher.h"
#include "platform/named_events.h"
#include "platform/portable_device.h"
#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/rfcomm.h"
#include "platform/processes.h"
#include "platform/sessions.h"
#include "platform/settings.h"
#include "platform/system_info.h"
#include "platform/tethering.h"
#include "platform/thread_messages.h"
#include "platform/wifi_direct.h"
#include "platform/wlan.h"

namespace platform {

// Every operating-system service the programs use, one reference per interface. main() or a test
// fixture builds one (see PlatformHost) and installs it; code reaches it through current().
struct Platform {
    const Settings& settings;
    IRegistry& registry;
    IClock& clock;
    IDebugOutput& debugOutput;
    IThreadMessages& threadMessages;
    IServiceManager& serviceManager;
    IEventLog& eventLog;
    INamedEvents& namedEvents;
    IWlan& wlan;
    IRfcomm& rfcomm;  // classic Bluetooth streams; the simulated world's unless swapped
    // ---- user sessions and processes ----
    ISessions& sessions;
    IProcesses& processes;
    // The PC itself: OS version and host name, network adapters, Bluetooth adapter, firewall.
    ISystemInfo& systemInfo;
    IAdapters& adapters;
    IBluetooth& bluetooth;
    IFirewall& firewall;
    // ---- URI launcher of the user's session (settings pages) ----
    ILauncher& launcher;
    // ---- the PC's mobile hotspot ----
    ITethering& tethering;
    // ---- USB device interfaces arriving and leaving ----
    IDeviceNotifications& deviceNotifications;
    // ---- Wi-Fi Direct group owner ----
    IWifiDirect& wifiDirect;
    // ---- the PC's BLE advertisement ----
    IBleAdvertising& bleAdvertising;
    // ---- Bluetooth LE GATT client ----
    IGatt& gatt;
    // ---- portable devices (MTP over USB) ----
    IPortableDevices& portableDevices;
    // ---- BLE advertisement watchers ----
    IBleScanning& bleScanning;
};

// Installs p as the current platform (nullptr removes it). The caller keeps p alive while installed.
void install(Platform* p);
// The installed platform. Calling it with none installed is a programming error and aborts.
Platform& current();
bool isInstalled();
// The installed platform's steady clock in milliseconds; 0 with none installed (a stop that already
// took the platform away).
std::int64_t steadyNowMs();
// The service's stop began: on the machine's system services, calls under way to their daemons end
// at once and the stop's own calls share a short bound, so no daemon that hangs holds the stop up.
// Nothing changes on a simulated world. Once per host: its system services stay stopped.
void beginStop();

}  // namespace platform
