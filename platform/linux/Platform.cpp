#include "platform/Platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "FileRegistry.h"
#include "SystemdServiceManager.h"
#include "ThreadMessages.h"
#include "InProcessNamedEvents.h"
#include "LinuxProcesses.h"
#include "LinuxAdapters.h"
#include "LinuxSystemInfo.h"
#include "LiveAdapters.h"
#include "LinuxUsbPortableDevices.h"
#include "LivePortableDevices.h"
#include "LinuxUsbDeviceNotifications.h"
#include "LiveDeviceNotifications.h"
#include "SystemServices.h"
#include "platform/PlatformHost.h"

namespace platform {
namespace {
std::atomic<Platform*> g_current{nullptr};
// The host whose platform is installed (its stop reaches its system services).
std::atomic<PlatformHost*> g_host{nullptr};
}

void install(Platform* p) { g_current.store(p, std::memory_order_release); }

Platform& current() {
    Platform* p = g_current.load(std::memory_order_acquire);
    if (!p) {
        std::fputs("platform::current() called before a platform was installed\n", stderr);
        std::abort();
    }
    return *p;
}

bool isInstalled() { return g_current.load(std::memory_order_acquire) != nullptr; }

void beginStop() {
    if (PlatformHost* host = g_host.load(std::memory_order_acquire)) host->beginStop();
}

std::int64_t steadyNowMs() {
    Platform* const p = g_current.load(std::memory_order_acquire);
    return p ? p->clock.steadyNowMs() : 0;
}

PlatformHost::PlatformHost(Settings settings) : settings_(std::move(settings)) {
    simWorld_ = std::make_unique<sim::SimWorld>();
    ownDebugOutput_ = std::make_unique<StderrDebugOutput>();
    ownClock_ = std::make_unique<SystemClock>();
    debugOutput_ = ownDebugOutput_.get();
    clock_ = ownClock_.get();
    // The registry reports corrupt hives through whichever debug output is in use at that moment.
    ownRegistry_ = std::make_unique<FileRegistry>(settings_.registryDir(), settings_.userName,
                                                  [this](const std::string& msg) { debugOutput_->write(msg); });
    registry_ = ownRegistry_.get();
    // Timers follow whichever clock is installed, so a test's manual clock drives them.
    ownThreadMessages_ = std::make_unique<ThreadMessages>([this] { return clock_->steadyNowMs(); });
    threadMessages_ = ownThreadMessages_.get();
    ownServiceManager_ = std::make_unique<SystemdServiceManager>(settings_.systemdDir, settings_.systemctl,
                                                                 [this]() -> IProcesses& { return *processes_; });
    serviceManager_ = ownServiceManager_.get();
    ownEventLog_ = std::make_unique<SyslogEventLog>();
    eventLog_ = ownEventLog_.get();
    ownNamedEvents_ = std::make_unique<InProcessNamedEvents>();
    namedEvents_ = ownNamedEvents_.get();
    wlan_ = &simWorld_->wlan();
    // No Bluetooth hardware here: RFCOMM streams go to the simulated world's phones.
    rfcomm_ = &simWorld_->rfcomm();

    // ---- user sessions and processes ----
    // Sessions and tokens are simulated (profiles under the state folder, the configured user at
    // the console); programs are real child processes.
    simWorld_->sessions().configure(settings_.stateDir, settings_.userName);
    sessions_ = &simWorld_->sessions();
    ownProcesses_ = std::make_unique<LinuxProcesses>(settings_.onlyStatePrograms ? settings_.stateDir
                                                                                  : std::filesystem::path());
    processes_ = ownProcesses_.get();
    // The OS version follows whichever registry is installed, so a test's registry states it.
    ownSystemInfo_ = std::make_unique<LinuxSystemInfo>([this]() -> IRegistry& { return *registry_; });
    systemInfo_ = ownSystemInfo_.get();
    ownAdapters_ = std::make_unique<LiveAdapters>(LinuxAdapters(settings_.realAdapters), simWorld_->adapters());
    adapters_ = ownAdapters_.get();
    bluetooth_ = &simWorld_->bluetooth();
    firewall_ = &simWorld_->firewall();
    // ---- URI launcher ----
    // No settings pages here: the simulated session's launcher records what would open.
    launcher_ = &simWorld_->launcher();
    // ---- mobile hotspot ----
    // No tethering service here: the simulated hotspot, its transitions timed by the platform clock.
    simWorld_->tethering().setClock([this] { return clock_->steadyNowMs(); });
    tethering_ = &simWorld_->tethering();
    // ---- USB device interfaces ----
    // This machine's USB phone interfaces through udev (unless HARBO_USB=none), then the simulated
    // PC's, which arrive when a test plugs them.
    ownDeviceNotifications_ = std::make_unique<LiveDeviceNotifications>(
        settings_.realUsb
            ? std::make_unique<LinuxUsbDeviceNotifications>([this](const std::string& line) { debugOutput_->write(line); })
            : nullptr,
        simWorld_->deviceNotifications());
    deviceNotifications_ = ownDeviceNotifications_.get();
    // ---- Wi-Fi Direct group owner ----
    // No Wi-Fi Direct service here: the simulated one.
    wifiDirect_ = &simWorld_->wifiDirect();
    // ---- BLE advertisement ----
    // No Bluetooth LE hardware here: the simulated publishers, on the air while the simulated radio is on.
    bleAdvertising_ = &simWorld_->bleAdvertising();
    // ---- Bluetooth LE GATT client ----
    // No Bluetooth hardware here: GATT requests go to the simulated world's phones.
    gatt_ = &simWorld_->gatt();
    // ---- portable devices ----
    // This machine's USB MTP devices through libusb (unless HARBO_USB=none), then the simulated phones.
    ownPortableDevices_ = std::make_unique<LivePortableDevices>(
        settings_.realUsb ? std::make_unique<LinuxUsbPortableDevices>() : nullptr, simWorld_->portableDevices());
    portableDevices_ = ownPortableDevices_.get();
    // ---- BLE advertisement watchers ----
    // No Bluetooth LE hardware here: the watchers hear the simulated air's phones.
    bleScanning_ = &simWorld_->bleScanning();

    if (settings_.systemServices) {
        useSystemServices();
    } else if (settings_.systemWifi) {
        useSystemWifiOnly();
    }
}

PlatformHost::~PlatformHost() {
    PlatformHost* self = this;
    g_host.compare_exchange_strong(self, nullptr);
    if (platform_ && g_current.load() == &*platform_) platform::install(nullptr);
}

Platform& PlatformHost::install() {
    if (platform_ && g_current.load() == &*platform_) platform::install(nullptr);
    platform_.emplace(Platform{settings_, *registry_, *clock_, *debugOutput_, *threadMessages_, *serviceManager_,
                               *eventLog_, *namedEvents_, *wlan_, *rfcomm_, *sessions_, *processes_,
                               *systemInfo_, *adapters_, *bluetooth_, *firewall_, *launcher_,
                               *tethering_, *deviceNotifications_, *wifiDirect_, *bleAdvertising_, *gatt_,
                               *portableDevices_, *bleScanning_});
    platform::install(&*platform_);
    g_host.store(this, std::memory_order_release);
    return *platform_;
}

}  // namespace platform
