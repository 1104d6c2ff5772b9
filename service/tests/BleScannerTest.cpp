// The BLE scanner: raw advertisement events through its received handler, and its watcher over the
// simulated air (start, stop, failures, the platform aborting it).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "AppDataSupport.h"
#include "BlePhonePayloads.h"
#include "BluetoothAdvertisement/BleScanner.h"
#include "DeviceHandler/BleDeviceObservers.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/IOskoObserver.h"
#include "Sqlite3/DatabaseContent.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"

using namespace blepayloads;
using platform::BleAdvertisementReceived;
using platform::BleAdvertisementType;
using platform::testing::waitUntil;

namespace {

// The address occupies the low 48 bits, so the two top bytes stay zero. The log line for a refused
// section prints it as A1:B2:C3:D4:E5:F6, highest byte first.
constexpr std::uint64_t kPhone = 0x0000A1B2C3D4E5F6;

// The bytes after the company identifier, as an air phone is given them.
Bytes payloadOf(const Bytes& section) { return Bytes(section.begin() + 2, section.end()); }

// Counts the calls that tell of a changed device list. Nothing resets the counter within a test,
// so the checks compare running totals.
struct CountingObserver : IOskoObserver {
    std::atomic<int> updates{0};
    void update() override { ++updates; }
};

// A packet as the platform reports it: a flags section, then the section under test (its type
// byte 0xFF), or sections of the caller's choice.
BleAdvertisementReceived packet(const Bytes& section, BleAdvertisementType type = BleAdvertisementType::ConnectableUndirected,
                                std::uint64_t address = kPhone) {
    BleAdvertisementReceived e;
    e.address = address;
    e.type = type;
    // The section under test goes last on purpose: a recognised phone needs its manufacturer data
    // in the last section, and one case below breaks just that by appending another.
    e.sections = {{0x01, {0x06}}, {0xFF, section}};
    // A section too short to hold a company identifier gets no parsed manufacturer data, which
    // also keeps the two index reads and the iterator offset below in range.
    if (section.size() >= 2) {
        // The company identifier is little-endian: bytes 0x34, 0x12 would give 0x1234. The payload
        // starts at the third byte. Parsed data and raw sections are separate copies, so a case
        // can alter one and leave the other intact.
        e.manufacturerData.push_back(
            {static_cast<std::uint16_t>(section[0] | (section[1] << 8)), Bytes(section.begin() + 2, section.end())});
    }
    return e;
}

// Gives each test a scanner feeding its own registry instead of the process's one, with an
// observer counting list changes. Member order matters: the world and air references come out of
// the test platform declared before them, and the scanner, declared after the registry it points
// to, is destroyed before it.
struct Scanner : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWorld& world = tp.host().simWorld();
    platform::sim::SimBleScanning& air = world.bleScanning();
    BleDevicesManager registry;
    CountingObserver observer;
    BleScanner scanner;

    std::filesystem::path logs = tp.stateDir() / "logs";

    void SetUp() override {
        appdata::setAppData(logs.string());
        // Dropped before and after each test, so that an open id or account hash set through the
        // shared instance by one test is not still held by it in the next.
        DatabaseContent::releaseInstance();
        world.bluetooth().addAdapter({}, platform::RadioState::On);
        // The observers are shared by the whole process and this one is registered by address, so
        // TearDown has to remove it before the fixture goes away.
        BleDeviceObservers().add(&observer);
        scanner.setListener(&registry);
    }
    void TearDown() override {
        // The watcher is stopped first, while the registry and the observer still exist. Without
        // clearing, the stop leaves the list as it is.
        scanner.stop(false);
        BleDeviceObservers().remove(&observer);
        DatabaseContent::releaseInstance();
    }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    // The BLE log holds text (its lines are written asynchronously).
    bool bleLogged(const std::string& text) {
        const auto file = platform::testing::todaysServiceLog(logs, "ConnServiceBle_");
        // The file is read afresh at each poll, because the line may be written only after the
        // call that caused it has returned.
        return waitUntil([&] { return platform::testing::readFile(file).find(text) != std::string::npos; });
    }
};

}  // namespace

TEST_F(Scanner, RecordsThePhonesItRecognises) {
    LongForm phone;
    scanner.DeviceReceived(packet(phone.bytes()));
    osko::bledevice r;
    ASSERT_TRUE(registry.getDevice("0a0b0c0d", r));
    EXPECT_EQ(r.deviceName, "phone1");
    EXPECT_EQ(r.address, kPhone);
    EXPECT_EQ(observer.updates.load(), 1) << "a new phone changes the list";
    // The match is on part of the line and ends at "string address: ", so what follows that label
    // is not checked.
    EXPECT_TRUE(bleLogged("id: 0a0b0c0d, Name: phone1, account: bob, type: phone, uint64 address: " +
                       std::to_string(kPhone) + ", string address: "));

    // The same advertisement again only refreshes the record.
    scanner.DeviceReceived(packet(phone.bytes()));
    EXPECT_EQ(observer.updates.load(), 1);
    // A shown value that changed is told.
    phone.name = bytesOf("phone2");
    // The id bytes are unchanged, so this updates the record found under 0a0b0c0d instead of
    // adding one: the count goes from 1 to 2 while the size stays 1.
    scanner.DeviceReceived(packet(phone.bytes()));
    EXPECT_EQ(observer.updates.load(), 2);
    ASSERT_TRUE(registry.getDevice("0a0b0c0d", r));
    EXPECT_EQ(r.deviceName, "phone2");
    EXPECT_EQ(registry.size(), 1u);
}

TEST_F(Scanner, WithoutAListenerThePhonesGoToTheProcesssRegistry) {
    // A client's scan can start the watcher before the service loop set the listener.
    BleDevicesManager::getInstance()->clearAllDevices();
    BleScanner unset;
    LongForm phone;
    unset.DeviceReceived(packet(phone.bytes()));
    osko::bledevice r;
    ASSERT_TRUE(BleDevicesManager::getInstance()->getDevice("0a0b0c0d", r));
    EXPECT_EQ(r.deviceName, "phone1");
    // The fixture's observer hears of this phone although the fixture's registry never got it:
    // observers are not tied to one registry.
    EXPECT_EQ(observer.updates.load(), 1);
    EXPECT_FALSE(registry.getDevice("0a0b0c0d", r));
    BleDevicesManager::getInstance()->clearAllDevices();
}

TEST_F(Scanner, PacketsThatGiveNoRecord) {
    Bytes otherCompany = LongForm().bytes();
    // One flipped bit in the low company byte; the rest stays a valid phone, so the company alone
    // decides the outcome.
    otherCompany[0] ^= 0x01;
    LongForm noName;
    noName.name = bytesOf("\0\0\0\0\0\0");
    Bytes tooLong = LongForm().bytes();
    tooLong.resize(AdvertisementRecord::kSectionBytes + 1, 0x41);
    BleAdvertisementReceived notLast = packet(LongForm().bytes());
    notLast.sections.push_back({0x09, bytesOf("name")});
    BleAdvertisementReceived noSections = packet(LongForm().bytes());
    // The parsed manufacturer data is still in the event, so the empty section list alone makes
    // the difference.
    noSections.sections.clear();
    Bytes shortData{kMakerLow, kMakerHigh, 0x20, 0x81, 2, 1, 2, 3, 4};  // 7 bytes after the company id

    const struct {
        const char* what;
        BleAdvertisementReceived event;
        // True where the packet gets as far as the address cache and still yields no phone; false
        // where it is turned away before being kept.
        bool cached;
        const char* logLine;
    } cases[] = {
        {"another company's data", packet(otherCompany), false, nullptr},
        {"manufacturer data too short", packet(shortData), false, nullptr},
        {"no data sections", noSections, false, nullptr},
        {"manufacturer data not the last section", notLast, true, nullptr},
        {"a phone without a name", packet(noName.bytes()), true, nullptr},
        {"a section longer than the cache's half", packet(tooLong), false, "bytes from A1:B2:C3:D4:E5:F6 refused"},
    };
    for (const auto& c : cases) {
        // A new scanner for each case, so the cache size counts this case's packet alone. The
        // registry is shared by the cases and has to stay empty through all of them.
        BleScanner fresh;
        fresh.setListener(&registry);
        fresh.DeviceReceived(c.event);
        EXPECT_EQ(registry.size(), 0u) << c.what;
        EXPECT_EQ(fresh.cacheSize(), c.cached ? 1u : 0u) << c.what;
        if (c.logLine) {
            EXPECT_TRUE(bleLogged(c.logLine)) << c.what;
        }
    }
    EXPECT_EQ(observer.updates.load(), 0);
}

TEST_F(Scanner, ScanResponsesCompleteSecondVersionNames) {
    V2Form adv;
    // The full name has eight characters but the advertisement carries six of them, so two must
    // come from the scan response.
    adv.nameLength = 8;
    adv.namePart = bytesOf("abcfgh");
    // A scan response before any advertisement of its address is only kept. (Like every packet it
    // passes the gate only with more than nine bytes after the company identifier.)
    scanner.DeviceReceived(packet(scanResponse(bytesOf("xyzzzzzzzz")), BleAdvertisementType::ScanResponse));
    EXPECT_EQ(registry.size(), 0u);
    AdvertisementRecord cached;
    ASSERT_TRUE(scanner.cachedRecord(kPhone, cached));
    EXPECT_EQ(cached.haveScanResponse, 1);
    EXPECT_EQ(cached.haveAdv, 0);
    // The advertisement is read with the scan response kept before it...
    scanner.DeviceReceived(packet(adv.bytes()));
    auto all = registry.getAllDevices();
    ASSERT_EQ(all.size(), 1u);
    // The two missing characters go in after the third: "abc", then "xy" from the scan response,
    // then "fgh". The z bytes beyond them are padding and are not used.
    EXPECT_EQ(all[0].deviceName, "abcxyfgh");
    // ... and a later scan response of the address replaces it.
    scanner.DeviceReceived(packet(scanResponse(bytesOf("dezzzzzzzz")), BleAdvertisementType::ScanResponse));
    all = registry.getAllDevices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].deviceName, "abcdefgh");
    // One update for the new phone and one for its changed name. The scan response that came first
    // produced no record and so no update.
    EXPECT_EQ(observer.updates.load(), 2);
}

TEST_F(Scanner, TheAddressCacheKeepsTheMostRecentAddresses) {
    const Bytes section = LongForm().bytes();
    const std::uint64_t total = 3 * BleScanner::kMaxAddresses;
    for (std::uint64_t i = 0; i < total; ++i) scanner.DeviceReceived(packet(section, BleAdvertisementType::ConnectableUndirected, 0x100 + i));
    EXPECT_EQ(scanner.cacheSize(), BleScanner::kMaxAddresses);
    AdvertisementRecord r;
    EXPECT_FALSE(scanner.cachedRecord(0x100, r)) << "the oldest address went with its record";
    EXPECT_TRUE(scanner.cachedRecord(0x100 + total - 1, r));
    // Hearing an old address again makes it recent: it survives the next newcomer.
    const std::uint64_t oldest = 0x100 + total - BleScanner::kMaxAddresses;
    scanner.DeviceReceived(packet(section, BleAdvertisementType::ConnectableUndirected, oldest));
    scanner.DeviceReceived(packet(section, BleAdvertisementType::ConnectableUndirected, 0x100 + total));
    EXPECT_TRUE(scanner.cachedRecord(oldest, r));
    EXPECT_FALSE(scanner.cachedRecord(oldest + 1, r));
    // One phone, however many addresses it used.
    EXPECT_EQ(registry.size(), 1u);
}

TEST_F(Scanner, SameAccountPhonesAreKeptAsNearby) {
    // The same four bytes are given to the phone below; this match with the PC's account is what
    // makes it a nearby phone.
    const std::array<std::uint8_t, 4> hash{0x12, 0x34, 0x56, 0x78};
    DatabaseContent::getInstance()->modify([&](DatabaseContent::Record& r) {
        r.openId = "pc-open-id";
        r.accountHash = hash;
    });
    std::vector<std::string> nearby;
    std::mutex mutex;
    scanner.setNearbyHandler([&](const std::string& id) {
        std::lock_guard lock(mutex);
        nearby.push_back(id);
    });
    LongForm phone;
    // An id used by this test alone, since the second registry belongs to the process and the
    // fixture does not clear it.
    phone.id = {0x5A, 0x5B, 0x5C, 0x5D};
    phone.hash = {0x12, 0x34, 0x56, 0x78};
    scanner.DeviceReceived(packet(phone.bytes()));
    BleDeviceV2 v2 = BleDeviceV2(osko::bledevice{}, "BT");
    ASSERT_TRUE(BleDevicesManagerV2::getInstance()->getDevice("5a5b5c5d", v2));
    EXPECT_EQ(v2.connectType, "BT");
    EXPECT_EQ(v2.deviceName, "phone1");
    EXPECT_EQ(nearby, std::vector<std::string>{"5a5b5c5d"});
    EXPECT_TRUE(bleLogged("BleDeviceV2 name: phone1, id: 5a5b5c5d"));
}

// ---- the watcher over the simulated air ----

TEST_F(Scanner, HearsPhonesOnTheAirWhileRunning) {
    auto phone = air.addPhone(kPhone);
    scanner.start();
    ASSERT_TRUE(phone->advertiseManufacturer(BleCompany::MAKER_ID, payloadOf(LongForm().bytes())));
    // Waits until the simulated world has delivered the advertisement; before that the registry
    // might not hold the phone yet.
    ASSERT_TRUE(world.drain());
    EXPECT_EQ(registry.size(), 1u);
    // A second start adds no second watcher.
    scanner.start();
    EXPECT_EQ(air.watchersRunning(), 1);
    EXPECT_EQ(air.receivedHandlers(), 1);
    EXPECT_TRUE(logged("ble scanner is running already, no second watcher"));

    // A stop without clearing keeps the list; stop with clearing empties it and tells the observers.
    scanner.stop(false);
    EXPECT_EQ(air.watchersRunning(), 0);
    EXPECT_EQ(air.receivedHandlers(), 0);
    EXPECT_FALSE(phone->advertiseManufacturer(BleCompany::MAKER_ID, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(registry.size(), 1u);
    const int before = observer.updates.load();
    scanner.stop(true);
    EXPECT_EQ(registry.size(), 1u) << "a stopped scanner has no watcher: stop does nothing";
    // The clearing stop needs a running watcher to have an effect, hence the new start. The list
    // kept from the first run is then emptied with a single update, not one for each phone.
    scanner.start();
    scanner.stop(true);
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(observer.updates.load(), before + 1);
}

TEST_F(Scanner, PlatformFailuresOfStartAndStop) {
    air.setFailure(platform::sim::BleScanningOperation::Start, 0x80070015, "The device is not ready.");
    scanner.start();
    // A start that fails leaves neither a watcher nor a registered handler behind, so a later
    // start begins afresh.
    EXPECT_FALSE(scanner.hasWatcher());
    EXPECT_EQ(air.receivedHandlers(), 0);
    EXPECT_TRUE(logged("ble  startBleScan::hresult_error 0x80070015 message The device is not ready."));
    // A set failure lasts until it is replaced by code 0. It is lifted here so that the next start
    // can fail only at creating the watcher.
    air.setFailure(platform::sim::BleScanningOperation::Start, 0);
    air.setFailure(platform::sim::BleScanningOperation::CreateWatcher, 0x80004005, "no watcher");
    scanner.start();
    EXPECT_FALSE(scanner.hasWatcher());
    air.setFailure(platform::sim::BleScanningOperation::CreateWatcher, 0);

    scanner.start();
    ASSERT_TRUE(scanner.hasWatcher());
    air.setFailure(platform::sim::BleScanningOperation::Stop, 0x8000FFFF, "stop failed");
    scanner.stop(true);
    EXPECT_TRUE(logged("ble  stopBleScan::hresult_error 0x8000ffff message stop failed"));
    EXPECT_TRUE(scanner.hasWatcher()) << "a failed stop keeps the watcher";
    EXPECT_EQ(air.watchersRunning(), 1);
    air.setFailure(platform::sim::BleScanningOperation::Stop, 0);
    // Because the failed stop kept the watcher, the same scanner can be stopped again once the
    // platform lets it.
    scanner.stop(false);
    EXPECT_FALSE(scanner.hasWatcher());
}

TEST_F(Scanner, AWatcherThePlatformAbortedIsReplaced) {
    auto phone = air.addPhone(kPhone);
    const Bytes payload = payloadOf(LongForm().bytes());
    EXPECT_FALSE(scanner.restartIfAborted()) << "no watcher yet";
    scanner.start();
    EXPECT_FALSE(scanner.restartIfAborted()) << "running: nothing to do";
    // The abort comes from the platform's side, without a stop call, so the scanner still has its
    // old watcher until restartIfAborted replaces it.
    air.abortWatchers();
    EXPECT_FALSE(phone->advertiseManufacturer(BleCompany::MAKER_ID, payload));
    EXPECT_TRUE(scanner.restartIfAborted());
    EXPECT_EQ(air.watchersRunning(), 1);
    EXPECT_EQ(air.receivedHandlers(), 1) << "the aborted watcher's handler is gone";
    // The replacement has to hear phones and still feed the listener set before the abort. The
    // advertisement made in between reached nobody, so the phone counted below comes from this
    // one.
    ASSERT_TRUE(phone->advertiseManufacturer(BleCompany::MAKER_ID, payload));
    ASSERT_TRUE(world.drain());
    EXPECT_EQ(registry.size(), 1u);
}
