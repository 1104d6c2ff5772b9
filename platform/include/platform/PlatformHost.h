#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/sim_world.h"

namespace platform {

struct SystemServices;
namespace dbus {
class SystemBus;
}

// What serves one area of the PC on a run over the machine's system services, for the service's
// start-up report ("user sessions: logind (org.freedesktop.login1)").
struct SystemArea {
    std::string area;     // "user sessions", "Bluetooth" ...
    std::string backend;  // what serves it; empty: nothing on this machine
    std::string missing;  // with no backend: what is missing and what the service cannot do without it
    // The report's line: "<area>: <backend>", or "<area>: none (<missing>)".
    std::string line() const { return area + ": " + (backend.empty() ? "none (" + missing + ")" : backend); }
};

// Owns one set of implementations: the real Linux ones where this machine has the service and
// the emulated or simulated ones elsewhere. A test may swap any interface for its own fake
// before calling install(). The host uninstalls itself when destroyed.
class PlatformHost {
public:
    explicit PlatformHost(Settings settings);
    ~PlatformHost();
    PlatformHost(const PlatformHost&) = delete;
    PlatformHost& operator=(const PlatformHost&) = delete;

    const Settings& settings() const { return settings_; }
    // Changes a setting; only before install().
    Settings& editSettings() { return settings_; }
    // The simulated world behind the simulated interfaces; tests script it.
    sim::SimWorld& simWorld() { return *simWorld_; }

    // Swaps an interface; the host does not own the replacement. Only before install().
    void useRegistry(IRegistry& r) { registry_ = &r; }
    void useClock(IClock& c) { clock_ = &c; }
    void useDebugOutput(IDebugOutput& d) { debugOutput_ = &d; }
    void useThreadMessages(IThreadMessages& t) { threadMessages_ = &t; }
    void useServiceManager(IServiceManager& m) { serviceManager_ = &m; }
    void useEventLog(IEventLog& l) { eventLog_ = &l; }
    void useNamedEvents(INamedEvents& e) { namedEvents_ = &e; }
    void useWlan(IWlan& w) { wlan_ = &w; }
    void useRfcomm(IRfcomm& r) { rfcomm_ = &r; }
    // ---- user sessions and processes ----
    void useSessions(ISessions& s) { sessions_ = &s; }
    void useProcesses(IProcesses& p) { processes_ = &p; }
    void useSystemInfo(ISystemInfo& s) { systemInfo_ = &s; }
    void useAdapters(IAdapters& a) { adapters_ = &a; }
    void useBluetooth(IBluetooth& b) { bluetooth_ = &b; }
    void useFirewall(IFirewall& f) { firewall_ = &f; }
    // ---- URI launcher ----
    void useLauncher(ILauncher& l) { launcher_ = &l; }
    // ---- mobile hotspot ----
    void useTethering(ITethering& t) { tethering_ = &t; }
    void useDeviceNotifications(IDeviceNotifications& d) { deviceNotifications_ = &d; }
    // ---- Wi-Fi Direct group owner ----
    void useWifiDirect(IWifiDirect& w) { wifiDirect_ = &w; }
    // ---- BLE advertisement ----
    void useBleAdvertising(IBleAdvertising& a) { bleAdvertising_ = &a; }
    // ---- Bluetooth LE GATT client ----
    void useGatt(IGatt& g) { gatt_ = &g; }
    // ---- portable devices ----
    void usePortableDevices(IPortableDevices& d) { portableDevices_ = &d; }
    // ---- BLE advertisement watchers ----
    void useBleScanning(IBleScanning& s) { bleScanning_ = &s; }

    // Builds the aggregate and makes it current.
    Platform& install();

    // The backends over this machine's system services when the settings ask for them (no
    // simulated world); null otherwise.
    SystemServices* systemServices() { return systemServices_.get(); }
    // The areas the system services serve on this run, one line each; empty with a simulated world.
    // The first call waits (bounded) for the daemons' first answers, which the backends asked for
    // when they were made: the service asks once its command API is open.
    std::vector<SystemArea> systemAreas();
    // The service's stop began: what waits on the machine's system services ends at once, and the
    // calls of the stop itself share a short bound (see platform::beginStop).
    void beginStop();

private:
    // Puts the areas this machine's system services provide on their backends.
    void useSystemServices();
    // Only the Wi-Fi areas on NetworkManager and wpa_supplicant (HARBO_WIFI=system with a world).
    void useSystemWifiOnly();
    void putWifiOnSystemServices(bool settleNow);
    void settleSystemServices();
    std::unique_ptr<dbus::SystemBus> openSystemBus(std::string& error);

    Settings settings_;
    std::unique_ptr<sim::SimWorld> simWorld_;
    std::unique_ptr<IRegistry> ownRegistry_;
    std::unique_ptr<IClock> ownClock_;
    std::unique_ptr<IDebugOutput> ownDebugOutput_;
    std::unique_ptr<IThreadMessages> ownThreadMessages_;
    std::unique_ptr<IServiceManager> ownServiceManager_;
    std::unique_ptr<IEventLog> ownEventLog_;
    IRegistry* registry_;
    IClock* clock_;
    IDebugOutput* debugOutput_;
    IThreadMessages* threadMessages_;
    IServiceManager* serviceManager_;
    IEventLog* eventLog_;
    std::unique_ptr<INamedEvents> ownNamedEvents_;
    INamedEvents* namedEvents_;
    IWlan* wlan_;
    IRfcomm* rfcomm_;
    // ---- user sessions and processes ----
    std::unique_ptr<IProcesses> ownProcesses_;
    ISessions* sessions_ = nullptr;
    IProcesses* processes_ = nullptr;

    std::unique_ptr<ISystemInfo> ownSystemInfo_;
    std::unique_ptr<IAdapters> ownAdapters_;
    ISystemInfo* systemInfo_;
    IAdapters* adapters_;
    IBluetooth* bluetooth_;
    IFirewall* firewall_;
    // ---- URI launcher ----
    ILauncher* launcher_;
    // ---- mobile hotspot ----
    ITethering* tethering_;
    std::unique_ptr<IDeviceNotifications> ownDeviceNotifications_;
    IDeviceNotifications* deviceNotifications_;
    // ---- Wi-Fi Direct group owner ----
    IWifiDirect* wifiDirect_;
    // ---- BLE advertisement ----
    IBleAdvertising* bleAdvertising_;
    // ---- Bluetooth LE GATT client ----
    IGatt* gatt_;
    // ---- portable devices ----
    std::unique_ptr<IPortableDevices> ownPortableDevices_;
    IPortableDevices* portableDevices_;
    // ---- BLE advertisement watchers ----
    IBleScanning* bleScanning_;
    std::optional<Platform> platform_;
    // Last: its backends go before anything they were given.
    std::unique_ptr<SystemServices> systemServices_;
};

}  // namespace platform
