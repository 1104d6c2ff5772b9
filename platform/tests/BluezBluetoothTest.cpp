// The PC's Bluetooth adapter, its radio and the adapter list over BlueZ, against the mock BlueZ.
#include <algorithm>
#include <fstream>
#include <thread>

#include "BluezFixture.h"
#include "RequiredSkip.h"
#include "SystemServices.h"

namespace bluez_test {
namespace {

using platform::RadioAccessStatus;
using platform::RadioState;

class BluezBluetooth : public BluezFixture {};

TEST_F(BluezBluetooth, WithoutBlueZThePcHasNoAdapterUntilBlueZAppears) {
    startBackend();
    auto& bt = backend_->bluetooth();
    std::optional<platform::BluetoothAdapterInfo> adapter;
    std::optional<RadioState> radio = RadioState::On;
    ASSERT_TRUE(bt.getDefaultAdapter(adapter));
    EXPECT_FALSE(adapter);
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_FALSE(radio);
    RadioAccessStatus access;
    EXPECT_EQ(bt.requestRadioState(RadioState::On, access).code, platform::kErrorDeviceNotConnected);
    std::vector<platform::BluetoothLocalRadio> radios{{}};
    EXPECT_TRUE(bt.listLocalRadios(radios));
    EXPECT_TRUE(radios.empty());
    // The start-up report says which service is missing and what the PC cannot do without it.
    EXPECT_FALSE(backend_->found());
    EXPECT_NE(backend_->missing().find("BlueZ (org.bluez) was not found"), std::string::npos) << backend_->missing();
    EXPECT_NE(backend_->missing().find("no Bluetooth adapter"), std::string::npos) << backend_->missing();

    // A BlueZ started later is followed.
    startMock();
    addAdapter();
    ASSERT_TRUE(waitUntil(
        [&] { return bt.getDefaultAdapter(adapter) && adapter.has_value() && adapter->address == 0x024842000001u; }));
}

// BlueZ holds every call at the service's start (it owns its name, as a daemon still starting or
// hung): the start does not wait it out, the report says it did not answer (not that it is
// missing), and BlueZ is read again until it answers; from then on its adapter is used.
TEST_F(BluezBluetooth, ABlueZThatDoesNotAnswerAtTheStartIsReadAgainUntilItDoes) {
    startMock();
    addAdapter();
    testBus_->pauseMock("org.bluez");
    startBackend("/sys", {.startRead = std::chrono::milliseconds(200), .firstRetry = std::chrono::milliseconds(50),
                          .longestRetry = std::chrono::milliseconds(200), .read = std::chrono::milliseconds(200)});
    EXPECT_FALSE(backend_->found());
    EXPECT_EQ(backend_->missing().find("was not found"), std::string::npos) << backend_->missing();
    EXPECT_NE(backend_->missing().find("did not answer in time"), std::string::npos) << backend_->missing();
    EXPECT_FALSE(backend_->core().adapter().present());
    const auto logged = [&](const std::string& part) {
        return waitUntil([&] {
            const auto lines = log_.now();
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
        });
    };
    // Asked again while it hangs, each failure said as what it is.
    EXPECT_TRUE(logged("no answer in time"));
    EXPECT_TRUE(logged("read again in"));

    testBus_->resumeMock("org.bluez");
    EXPECT_TRUE(seesAdapter());
    EXPECT_TRUE(backend_->core().bluezRead());
    EXPECT_TRUE(logged("BlueZ answered"));
}

TEST_F(BluezBluetooth, TheAdapterItsRadioAndTheRadioChanges) {
    startMock();
    const std::string path = addAdapter();
    startBackend();
    EXPECT_TRUE(backend_->found());
    auto& bt = backend_->bluetooth();
    std::optional<platform::BluetoothAdapterInfo> adapter;
    ASSERT_TRUE(bt.getDefaultAdapter(adapter));
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->address, 0x024842000001u);
    EXPECT_TRUE(adapter->lowEnergySupported);
    EXPECT_TRUE(adapter->centralRoleSupported);
    EXPECT_TRUE(adapter->peripheralRoleSupported);
    std::optional<RadioState> radio;
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_EQ(radio, RadioState::On);

    Inbox<std::pair<RadioState, std::thread::id>> changes;
    const auto id = bt.registerRadioStateChanged(
        [&](RadioState s) { changes.put({s, std::this_thread::get_id()}); });
    ASSERT_NE(id, 0u);
    // The user switches it off: the change comes on the stack's thread.
    mock_->setPowered(path, false);
    auto got = changes.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, RadioState::Off);
    EXPECT_NE(got[0].second, std::this_thread::get_id());
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_EQ(radio, RadioState::Off);

    // The service switches it on: allowed, and a read right after sees it on.
    RadioAccessStatus access = RadioAccessStatus::Unspecified;
    ASSERT_TRUE(bt.requestRadioState(RadioState::On, access));
    EXPECT_EQ(access, RadioAccessStatus::Allowed);
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_EQ(radio, RadioState::On);
    got = changes.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, RadioState::On);

    // The kill switch: the radio reads Disabled and the request is the system's refusal.
    mockObject(path)->callMethod("AddProperty").onInterface("org.freedesktop.DBus.Mock").withArguments(
        std::string("org.bluez.Adapter1"), std::string("PowerState"), sdbus::Variant(std::string("on")));
    mock_->update(path, "org.bluez.Adapter1",
                  {{"PowerState", sdbus::Variant(std::string("off-blocked"))}, {"Powered", sdbus::Variant(false)}});
    got = changes.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].first, RadioState::Disabled);
    ASSERT_TRUE(bt.requestRadioState(RadioState::On, access));
    EXPECT_EQ(access, RadioAccessStatus::DeniedBySystem);

    // Unregistered: nothing more, and the adapter going leaves no radio.
    EXPECT_TRUE(bt.unregisterRadioStateChanged(id));
    EXPECT_FALSE(bt.unregisterRadioStateChanged(id));
    mock_->update(path, "org.bluez.Adapter1",
                  {{"PowerState", sdbus::Variant(std::string("on"))}, {"Powered", sdbus::Variant(true)}});
    mock_->removeAdapter();
    ASSERT_TRUE(waitUntil([&] { return bt.getDefaultAdapter(adapter) && !adapter; }));
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_FALSE(radio);
    EXPECT_EQ(changes.now().size(), 3u);
}

// Any local process may send this connection a signal; one that claims to be BlueZ is believed
// only from the owner of org.bluez. Neither a forged radio switch nor a forged "BlueZ left" changes
// what the backend knows.
TEST_F(BluezBluetooth, ASignalForgedByAnotherProcessChangesNothing) {
    if (const std::string why = DbusTestBus::cannotForge(); !why.empty()) HARBO_SKIP_NEEDING("root", why);
    startMock();
    const std::string path = addAdapter();
    startBackend();
    ASSERT_TRUE(seesAdapter());
    auto& bt = backend_->bluetooth();
    Inbox<RadioState> changes;
    bt.registerRadioStateChanged([&](RadioState s) { changes.put(s); });
    const std::string bluez = bus_->ownerOf("org.bluez");
    ASSERT_FALSE(bluez.empty());

    forge(path, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
          "['org.bluez.Adapter1', dbus.Dictionary({'Powered': dbus.Boolean(False, variant_level=1)}, signature='sv'), "
          "dbus.Array([], signature='s')]");
    forge("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", "sss",
          "['org.bluez', '" + bluez + "', '']");
    // BlueZ says something after them (the bus keeps the order): once it is heard, so were they.
    mock_->update(path, "org.bluez.Adapter1", {{"Alias", sdbus::Variant(std::string("after the forgery"))}});
    ASSERT_TRUE(waitUntil([&] {
        auto adapter = backend_->core().object(path);
        const auto* alias = platform::bluez::valueAs<std::string>(adapter["org.bluez.Adapter1"], "Alias");
        return alias && *alias == "after the forgery";
    }));
    ASSERT_TRUE(settled());
    std::optional<RadioState> radio;
    ASSERT_TRUE(bt.getRadioState(radio));
    EXPECT_EQ(radio, RadioState::On);
    EXPECT_TRUE(backend_->core().bluezPresent());
    EXPECT_TRUE(changes.now().empty());
    EXPECT_EQ(bus_->forgedDropped(), 2u);

    // BlueZ itself is still heard.
    mock_->setPowered(path, false);
    const auto got = changes.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], RadioState::Off);
}

TEST_F(BluezBluetooth, TheRadioListAndTheHardwareIds) {
    startMock();
    const std::string path = addAdapter();
    // A kernel device tree with one USB controller (the ids are test values).
    platform::testing::TempDir sys;
    const auto usbDevice = sys.path() / "devices" / "usb1" / "1-3";
    std::filesystem::create_directories(usbDevice / "1-3:1.0");
    std::ofstream(usbDevice / "idVendor") << "1234\n";
    std::ofstream(usbDevice / "idProduct") << "5678\n";
    std::ofstream(usbDevice / "bcdDevice") << "0102\n";
    std::filesystem::create_directories(sys.path() / "class" / "bluetooth" / "hci0");
    std::filesystem::create_directory_symlink(usbDevice / "1-3:1.0", sys.path() / "class" / "bluetooth" / "hci0" / "device");
    startBackend(sys.path());
    auto& bt = backend_->bluetooth();

    std::vector<platform::BluetoothSetupDevice> devices;
    ASSERT_TRUE(bt.listSetupDevices(devices));
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_TRUE(devices[0].hardwareIds);
    EXPECT_EQ(*devices[0].hardwareIds,
              (std::vector<std::string>{"USB\\VID_1234&PID_5678&REV_0102", "USB\\VID_1234&PID_5678"}));
    EXPECT_FALSE(platform::bluez::BluezBluetooth::hardwareIds(sys.path(), "/org/bluez/hci7"));

    // A BlueZ without the controller's version: the radio does not answer the version query.
    std::vector<platform::BluetoothLocalRadio> radios;
    ASSERT_TRUE(bt.listLocalRadios(radios));
    ASSERT_EQ(radios.size(), 1u);
    EXPECT_FALSE(radios[0].lmpVersion);
    // One that gives it (core version code 12, as 5.3).
    mockObject(path)->callMethod("AddProperty").onInterface("org.freedesktop.DBus.Mock").withArguments(
        std::string("org.bluez.Adapter1"), std::string("Version"), sdbus::Variant(std::uint8_t{11}));
    mock_->update(path, "org.bluez.Adapter1", {{"Version", sdbus::Variant(std::uint8_t{12})}});
    ASSERT_TRUE(waitUntil([&] { return bt.listLocalRadios(radios) && radios.size() == 1 && radios[0].lmpVersion; }));
    EXPECT_EQ(*radios[0].lmpVersion, 12);
}

TEST_F(BluezBluetooth, TheAdapterListCarriesTheBluetoothAdapterWhileItsRadioIsOn) {
    startMock();
    const std::string path = addAdapter("A0:B1:C2:D3:E4:F5");
    startBackend();
    std::vector<platform::AdapterInfo> list;
    ASSERT_EQ(backend_->adapters().listAdapters(list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].description, "Bluetooth Device (Personal Area Network)");
    EXPECT_EQ(list[0].mac, (std::vector<std::uint8_t>{0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}));
    EXPECT_EQ(list[0].type, platform::AdapterType::Ethernet);
    EXPECT_EQ(list[0].status, platform::AdapterStatus::Down);
    EXPECT_TRUE(list[0].ipv4.empty());

    mock_->setPowered(path, false);
    ASSERT_TRUE(seesAdapter(false));
    ASSERT_EQ(backend_->adapters().listAdapters(list), 0u);
    EXPECT_TRUE(list.empty());
}

TEST_F(BluezBluetooth, ARunWithoutASimulatedWorldPutsTheBluetoothAreasOnBlueZ) {
    startMock();
    addAdapter();
    platform::testing::TempDir state;
    auto settings = platform::Settings::withStateDir(state.path());
    settings.realAdapters = std::vector<std::string>{};
    settings.realUsb = false;
    settings.systemServices = true;
    settings.systemBusAddress = testBus_->address();
    platform::PlatformHost host(settings);
    auto& p = host.install();
    ASSERT_NE(host.systemServices(), nullptr);
    ASSERT_NE(host.systemServices()->bluez, nullptr);
    EXPECT_EQ(&p.bluetooth, &host.systemServices()->bluez->bluetooth());
    EXPECT_EQ(&p.rfcomm, &host.systemServices()->bluez->rfcomm());
    // The backend was made without waiting for BlueZ: its adapter comes once BlueZ's objects are
    // read, on the backend's own thread.
    std::optional<platform::BluetoothAdapterInfo> adapter;
    ASSERT_TRUE(waitUntil([&] { return p.bluetooth.getDefaultAdapter(adapter) && adapter; }));
    std::vector<platform::AdapterInfo> list;
    ASSERT_EQ(p.adapters.listAdapters(list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].mac, (std::vector<std::uint8_t>{0x02, 0x48, 0x42, 0x00, 0x00, 0x01}));
}

}  // namespace
}  // namespace bluez_test
