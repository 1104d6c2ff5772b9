// Advertisements per second from BlueZ's signal to the BLE device list: a stand-in BlueZ on a
// private bus (the bus name org.bluez, an adapter that accepts discovery, N phones announced with
// InterfacesAdded) signals R rounds of each phone's manufacturer data (PropertiesChanged, as BlueZ
// with DuplicateData does); the service's BLE scanner listens through the BlueZ backend and the
// figure is the rounds' advertisements over the time until the device list holds every phone's
// last one. Beside it the same advertisements through the simulated air. Prints Markdown table
// rows for scripts/bench.sh. --phones N (100), --rounds R (50).
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BluetoothAdvertisement/BleScanner.h"
#include "Constants.h"
#include "DbusTestBus.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "TestPlatform.h"
#include "platform/PlatformHost.h"
#include "platform/sim_ble_scanning.h"
#include "platform/sim_world.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Phone i's short-form payload in round r: its id, then its name "r<round>".
Bytes payload(int i, int r) {
    Bytes p{0x04, 0x01, 0x02, 0x4B, 0x00, 0x00, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
            static_cast<std::uint8_t>(i)};
    const std::string name = "r" + std::to_string(r);
    p.insert(p.end(), name.begin(), name.end());
    return p;
}

std::string idOf(int i) {
    char id[13];
    std::snprintf(id, sizeof id, "4b0000%02x%02x%02x", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    return id;
}

std::string addressOf(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "4A:00:00:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    return text;
}

// Waits until every phone's record carries the last round's name; false after a minute.
bool waitForLastRound(BleDevicesManager& registry, int phones, int rounds) {
    const std::string last = "r" + std::to_string(rounds - 1);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int i = phones - 1; i >= 0; --i) {
        osko::bledevice d;
        while (!registry.getDevice(idOf(i), d) || d.deviceName != last) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return true;
}

// BlueZ as far as the scanner needs it, answering on its own connection.
class StandInBluez {
public:
    StandInBluez(const std::string& address, int phones)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)), phones_(phones) {
        connection_->requestName("org.bluez");
        // sd-bus answers GetManagedObjects and emits InterfacesAdded for the objects below "/".
        connection_->addObjectManager("/", sdbus::floating_slot);
        adapter_ = sdbus::createObject(*connection_, kAdapter);
        adapter_->registerMethod("SetDiscoveryFilter").onInterface("org.bluez.Adapter1").implementedAs(
            [](const std::map<std::string, sdbus::Variant>&) {});
        adapter_->registerMethod("StartDiscovery").onInterface("org.bluez.Adapter1").implementedAs([this] { discovering_ = true; });
        adapter_->registerMethod("StopDiscovery").onInterface("org.bluez.Adapter1").implementedAs([this] { discovering_ = false; });
        adapter_->registerProperty("Address").onInterface("org.bluez.Adapter1").withGetter([] { return std::string("02:48:42:00:00:01"); });
        adapter_->registerProperty("Powered").onInterface("org.bluez.Adapter1").withGetter([] { return true; });
        adapter_->registerProperty("Discovering").onInterface("org.bluez.Adapter1").withGetter([this] { return discovering_.load(); });
        adapter_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~StandInBluez() { connection_->leaveEventLoop(); }

    bool discovering() const { return discovering_; }
    // The phones' device objects appear, as BlueZ's cache knows them.
    void announcePhones() {
        for (int i = 0; i < phones_; ++i) {
            auto device = sdbus::createObject(*connection_, std::string(kAdapter) + "/dev_" + std::to_string(i));
            device->registerProperty("Address").onInterface("org.bluez.Device1").withGetter([i] { return addressOf(i); });
            device->finishRegistration();
            device->emitInterfacesAddedSignal();
            devices_.push_back(std::move(device));
        }
    }
    // Phone i was heard with its round-r advertisement.
    void advertise(int i, int r) {
        std::map<std::string, sdbus::Variant> changed{
            {"ManufacturerData", sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{{BleCompany::MAKER_ID, sdbus::Variant(payload(i, r))}})},
            {"RSSI", sdbus::Variant(std::int16_t{-60})}};
        devices_[static_cast<std::size_t>(i)]
            ->emitSignal("PropertiesChanged")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string("org.bluez.Device1"), changed, std::vector<std::string>{});
    }

private:
    static constexpr const char* kAdapter = "/org/bluez/hci0";
    std::unique_ptr<sdbus::IConnection> connection_;
    const int phones_;
    std::unique_ptr<sdbus::IObject> adapter_;
    std::vector<std::unique_ptr<sdbus::IObject>> devices_;
    std::atomic<bool> discovering_{false};
};

struct Figure {
    double perSecond = 0;
    bool complete = false;
};

// The scanner on the installed platform; rounds of advertisements sent by send(i, r).
template <typename Send>
Figure measure(int phones, int rounds, Send send, const std::function<bool()>& ready) {
    BleDevicesManager registry;
    BleScanner scanner;
    scanner.setListener(&registry);
    scanner.start();
    Figure f;
    if (!platform::testing::waitUntil(ready, std::chrono::seconds(10))) return f;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < phones; ++i) send(i, r);
    }
    f.complete = waitForLastRound(registry, phones, rounds);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.perSecond = phones * rounds / seconds;
    scanner.stop(false);
    return f;
}

std::string human(double x) {
    char text[32];
    if (x >= 1e6) std::snprintf(text, sizeof text, "%.2f M adverts/s", x / 1e6);
    else if (x >= 1e3) std::snprintf(text, sizeof text, "%.1f k adverts/s", x / 1e3);
    else std::snprintf(text, sizeof text, "%.0f adverts/s", x);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int phones = 100, rounds = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--phones") == 0) phones = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (const std::string why = platform::testing::DbusTestBus::missingTools(); !why.empty()) {
        std::fprintf(stderr, "bench_bluez_scanning: %s\n", why.c_str());
        return 1;
    }
    platform::testing::TempDir state;
    const std::string what = std::to_string(phones) + " phones x " + std::to_string(rounds) + " rounds";

    Figure bluez;
    {
        platform::testing::DbusTestBus bus;
        StandInBluez standIn(bus.address(), phones);
        auto settings = platform::Settings::withStateDir(state.path());
        settings.realAdapters = std::vector<std::string>{};
        settings.realUsb = false;
        settings.systemServices = true;
        settings.systemBusAddress = bus.address();
        platform::PlatformHost host(settings);
        host.install();
        standIn.announcePhones();
        bluez = measure(phones, rounds, [&](int i, int r) { standIn.advertise(i, r); }, [&] { return standIn.discovering(); });
    }
    Figure sim;
    {
        auto settings = platform::Settings::withStateDir(state.path());
        settings.realAdapters = std::vector<std::string>{};
        settings.realUsb = false;
        platform::PlatformHost host(settings);
        host.install();
        host.simWorld().bluetooth().addAdapter({0x024842000001, true, true, true, true});
        std::vector<std::shared_ptr<platform::sim::SimAirPhone>> air;
        for (int i = 0; i < phones; ++i) air.push_back(host.simWorld().bleScanning().addPhone(0x4A0000000000ull + static_cast<unsigned>(i)));
        sim = measure(phones, rounds, [&](int i, int r) {
            air[static_cast<std::size_t>(i)]->advertiseManufacturer(BleCompany::MAKER_ID, payload(i, r));
        }, [&] { return host.simWorld().bleScanning().watchersRunning() > 0; });
    }
    std::printf("| BLE scanning | BlueZ: PropertiesChanged signal to the device list, %s | %s%s |\n", what.c_str(),
                human(bluez.perSecond).c_str(), bluez.complete ? "" : " (incomplete)");
    std::printf("| BLE scanning | simulated air to the device list, %s | %s%s |\n", what.c_str(), human(sim.perSecond).c_str(),
                sim.complete ? "" : " (incomplete)");
    return bluez.complete && sim.complete ? 0 : 1;
}
