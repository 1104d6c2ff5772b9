#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingBluetoothClient.h"
#include "DeviceHandler/BleDeviceV2.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "TestPlatform.h"

using platform::testing::ManualClock;
using platform::testing::TestPlatform;

namespace {

// A first-version long-form phone (announces the PC suite) unless kapo is set (short form).
osko::bledevice phone(const std::string& id, bool kapo = false) {
    osko::bledevice d;
    d.id = id;
    d.deviceName = "name-" + id;
    d.version = kapo ? 0x01 : 0x81;
    d.appType = kapo ? 2 : 1;
    return d;
}

struct RegistryTest : ::testing::Test {
    ManualClock clock;
    TestPlatform tp{[this](platform::PlatformHost& h) { h.useClock(clock); }};
    BleDevicesManager registry;

    std::uint64_t now() const { return static_cast<std::uint64_t>(clock.steadyNowMs()); }
    std::vector<std::string> ids(const std::vector<osko::bledevice>& list) {
        std::vector<std::string> out;
        for (const auto& d : list) out.push_back(d.id);
        return out;
    }
};

}  // namespace

// Phones announced without end cost a bounded registry: the one heard of longest ago makes room.
TEST_F(RegistryTest, TheRegistryKeepsABoundedNumberOfPhonesTheLongestUnheardGoingFirst) {
    auto heard = [](const std::string& id, std::uint64_t at) {
        osko::bledevice d = phone(id);
        d.last_update_time = at;
        return d;
    };
    for (std::size_t i = 0; i < BleDevicesManager::kMaxDevices; ++i) {
        ASSERT_EQ(registry.storeDevice(heard("id" + std::to_string(i), 1000 + i)), IDeviceManager::StoreResult::Added);
    }
    // The first one is heard again: the second is now the longest unheard.
    registry.storeDevice(heard("id0", 5000));
    EXPECT_EQ(registry.storeDevice(heard("new-a", 6000)), IDeviceManager::StoreResult::Added);
    EXPECT_TRUE(registry.addDevice("new-b", heard("new-b", 6001)));
    EXPECT_EQ(registry.size(), BleDevicesManager::kMaxDevices);
    osko::bledevice out;
    EXPECT_TRUE(registry.getDevice("id0", out));
    EXPECT_FALSE(registry.getDevice("id1", out));
    EXPECT_FALSE(registry.getDevice("id2", out));
    EXPECT_TRUE(registry.getDevice("id3", out));
    EXPECT_TRUE(registry.getDevice("new-a", out));
    EXPECT_TRUE(registry.getDevice("new-b", out));
}

TEST_F(RegistryTest, RecordDefaultsAndAccessorsByKey) {
    osko::bledevice d;
    EXPECT_EQ(d.rssi, -128);
    EXPECT_EQ(d.deviceType, "phone");
    EXPECT_EQ(d.appType, 0);

    d.address = 0xA1B2C3D4E5F6;
    d.create_time = 5;
    d.last_update_time = 6;
    d.status = 7;
    d.rssi = -40;
    d.mask = 2;
    d.version = 0x81;
    d.wifiBandSupported = 3;
    d.guide = 1;
    d.deviceName = "n";
    d.account = "a";
    d.openId = "o";
    d.brand = "b";
    d.id = "i";
    d.deviceType = "pad";
    d.appType = 1;
    d.isAccountFull = true;
    d.isDeviceNameFull = true;
    d.isOpenIdSame = true;

    const struct {
        const char* key;
        std::string text;
        bool flag;
        std::int32_t number;
        std::uint64_t wide;
        std::int16_t shortValue;
        std::uint8_t byte;
    } cases[] = {
        {"deviceName", "n", false, -1, 0, 0, 0},
        {"account", "a", false, -1, 0, 0, 0},
        {"openId", "o", false, -1, 0, 0, 0},
        {"brand", "b", false, -1, 0, 0, 0},
        {"id", "i", false, -1, 0, 0, 0},
        {"deviceType", "pad", false, -1, 0, 0, 0},
        {"isAccountFull", "", true, -1, 0, 0, 0},
        {"isDeviceNameFull", "", true, -1, 0, 0, 0},
        {"isOpenIdSame", "", true, -1, 0, 0, 0},
        {"appType", "", false, 1, 0, 0, 0},
        {"address", "", false, -1, 0xA1B2C3D4E5F6, 0, 0},
        {"create_time", "", false, -1, 5, 0, 0},
        {"last_update_time", "", false, -1, 6, 0, 0},
        {"status", "", false, -1, 0, 7, 0},
        {"rssi", "", false, -1, 0, -40, 0},
        {"mask", "", false, -1, 0, 0, 2},
        {"version", "", false, -1, 0, 0, 0x81},
        {"wifiBandSupported", "", false, -1, 0, 0, 3},
        {"guide", "", false, -1, 0, 0, 1},
        {"unknown", "", false, -1, 0, 0, 0},
        {"DeviceName", "", false, -1, 0, 0, 0},  // keys are exact
    };
    for (const auto& c : cases) {
        EXPECT_EQ(d.getString(c.key), c.text) << c.key;
        EXPECT_EQ(d.getBool(c.key), c.flag) << c.key;
        EXPECT_EQ(d.getInt(c.key), c.number) << c.key;
        EXPECT_EQ(d.getUint64(c.key), c.wide) << c.key;
        EXPECT_EQ(d.getShort(c.key), c.shortValue) << c.key;
        EXPECT_EQ(d.getByte(c.key), c.byte) << c.key;
    }
}

TEST_F(RegistryTest, JsonFormHasEveryKeyInByteOrderWithItsType) {
    osko::bledevice d = phone("0a0b0c0d");
    d.address = 0xA1B2C3D4E5F6;
    d.deviceName = "\xE6\x89\x8B\xE6\x9C\xBA";
    d.rssi = -128;
    d.isOpenIdSame = true;
    EXPECT_EQ(d.toJson().dump(),
              "{\"account\":\"\",\"address\":177789161760246,\"appType\":1,\"brand\":\"\",\"create_time\":0,"
              "\"deviceName\":\"\xE6\x89\x8B\xE6\x9C\xBA\",\"deviceType\":\"phone\",\"guide\":0,\"id\":\"0a0b0c0d\","
              "\"isAccountFull\":false,\"isDeviceNameFull\":false,\"isOpenIdSame\":true,\"last_update_time\":0,"
              "\"mask\":0,\"openId\":\"\",\"rssi\":-128,\"status\":0,\"version\":129,\"wifiBandSupported\":0}");
    const nlohmann::json j = d.toJson();
    EXPECT_TRUE(j["version"].is_number_unsigned());
    EXPECT_TRUE(j["address"].is_number_unsigned());
    EXPECT_TRUE(j["rssi"].is_number_integer() && !j["rssi"].is_number_unsigned());
}

TEST_F(RegistryTest, ExpiryCountsWholeSecondsOnThePlatformClock) {
    osko::bledevice d = phone("a");
    d.last_update_time = now();
    clock.advanceMs(30999);
    EXPECT_FALSE(d.isExpired(30));
    clock.advanceMs(1);
    EXPECT_TRUE(d.isExpired(30));
    // A record stamped after the time asked about counts as just seen.
    d.last_update_time = now() + 5000;
    EXPECT_FALSE(d.isExpired(0));
    EXPECT_FALSE(d.isExpiredAt(30, 0));
}

TEST_F(RegistryTest, ClientAnnouncedByVersionAndAppType) {
    const struct {
        std::uint8_t version;
        std::int32_t appType;
        bool tarnbox;
        bool kapo;
    } cases[] = {
        {0x81, 1, true, false}, {0x01, 1, false, false}, {0x81, 2, false, true},
        {0x01, 2, false, true}, {0x81, 0, false, false},
    };
    for (const auto& c : cases) {
        osko::bledevice d;
        d.version = c.version;
        d.appType = c.appType;
        EXPECT_EQ(d.isClientInstalled("tarnbox"), c.tarnbox) << int(c.version) << " " << c.appType;
        EXPECT_EQ(d.isClientInstalled("kapo"), c.kapo) << int(c.version) << " " << c.appType;
        EXPECT_FALSE(d.isClientInstalled("oskoshare"));
    }
}

TEST_F(RegistryTest, UpdateCopiesEverythingButTheBrand) {
    osko::bledevice stored = phone("a");
    stored.brand = "first";
    osko::bledevice newer = phone("a", true);
    newer.brand = "second";
    newer.address = 42;
    newer.create_time = 1;
    newer.last_update_time = 2;
    newer.status = 3;
    newer.rssi = 0;
    newer.mask = 4;
    newer.wifiBandSupported = 5;
    newer.guide = 6;
    newer.deviceName = "renamed";
    newer.account = "acc";
    newer.openId = "cafe0001";
    newer.deviceType = "pad";
    newer.isAccountFull = newer.isDeviceNameFull = newer.isOpenIdSame = true;
    stored.update(newer);
    osko::bledevice expected = newer;
    expected.brand = "first";
    EXPECT_EQ(stored, expected);
}

TEST_F(RegistryTest, StoreOperations) {
    EXPECT_TRUE(registry.addDevice("b", phone("b")));
    osko::bledevice other = phone("b");
    other.deviceName = "second";
    EXPECT_FALSE(registry.addDevice("b", other));  // the first record stays
    osko::bledevice out;
    ASSERT_TRUE(registry.getDevice("b", out));
    EXPECT_EQ(out.deviceName, "name-b");

    EXPECT_FALSE(registry.updateDevice("zz", other));  // absent: nothing stored
    EXPECT_FALSE(registry.getDevice("zz", out));
    EXPECT_TRUE(registry.updateDevice("b", other));
    ASSERT_TRUE(registry.getDevice("b", out));
    EXPECT_EQ(out.deviceName, "second");

    // A copy handed out is the caller's own.
    out.deviceName = "changed by the caller";
    ASSERT_TRUE(registry.getDevice("b", out));
    EXPECT_EQ(out.deviceName, "second");

    registry.addDevice("c", phone("c", true));
    registry.addDevice("a", phone("a"));
    registry.addDevice("B", phone("B"));  // byte order: upper case first
    EXPECT_EQ(ids(registry.getAllDevices()), (std::vector<std::string>{"B", "a", "b", "c"}));
    EXPECT_EQ(ids(registry.getDevicesByClient("tarnbox")), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(ids(registry.getDevicesByClient("kapo")), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(registry.getDevicesByClient("other").empty());

    EXPECT_TRUE(registry.removeDevice("a"));
    EXPECT_FALSE(registry.removeDevice("a"));
    EXPECT_EQ(ids(registry.getAllDevices()), (std::vector<std::string>{"B", "b", "c"}));

    registry.clearAllDevices();
    EXPECT_TRUE(registry.getAllDevices().empty());
    EXPECT_TRUE(tp.debugOutput().contains("BleDevicesManager clearAllDevices"));
}

TEST_F(RegistryTest, ParsersByName) {
    EXPECT_EQ(registry.getParser("parserV1"), registry.getParser(BleDevicesManager::kParserV1));
    EXPECT_NE(dynamic_cast<const DataParserV1*>(registry.getParser("parserV1")), nullptr);
    EXPECT_NE(dynamic_cast<const DataParserV2*>(registry.getParser("parserV2")), nullptr);
    EXPECT_EQ(registry.getParser("parserV3"), nullptr);
    EXPECT_EQ(registry.getParser(""), nullptr);
    EXPECT_EQ(registry.getParser("ParserV1"), nullptr);
}

TEST_F(RegistryTest, StoreDeviceAddsOrUpdatesInOneStep) {
    osko::bledevice first = phone("a");
    first.brand = "kept";
    EXPECT_EQ(registry.storeDevice(first), IDeviceManager::StoreResult::Added);

    osko::bledevice newer = phone("a");
    newer.deviceName = "renamed";
    newer.last_update_time = 99;
    osko::bledevice previous;
    EXPECT_EQ(registry.storeDevice(newer, &previous), IDeviceManager::StoreResult::Updated);
    EXPECT_EQ(previous.deviceName, "name-a");
    osko::bledevice out;
    ASSERT_TRUE(registry.getDevice("a", out));
    EXPECT_EQ(out.deviceName, "renamed");
    EXPECT_EQ(out.last_update_time, 99u);
    EXPECT_EQ(out.brand, "kept");

    EXPECT_EQ(registry.storeDevice(osko::bledevice()), IDeviceManager::StoreResult::Refused);
    EXPECT_EQ(registry.size(), 1u);
}

TEST_F(RegistryTest, ExpiryRemovesOnlyOldRecordsOfTheClient) {
    osko::bledevice old = phone("old");
    old.last_update_time = now();
    osko::bledevice oldKapo = phone("kapo-old", true);
    oldKapo.last_update_time = now();
    registry.storeDevice(old);
    registry.storeDevice(oldKapo);
    clock.advanceMs(10000);
    osko::bledevice fresh = phone("fresh");
    fresh.last_update_time = now();
    registry.storeDevice(fresh);

    std::vector<osko::bledevice> erased;
    clock.advanceMs(20999);  // old: 30999 ms
    EXPECT_FALSE(registry.eraseExpired("tarnbox", 30, erased));
    EXPECT_TRUE(erased.empty());
    clock.advanceMs(1);  // old: 31000 ms, fresh: 21000 ms
    EXPECT_TRUE(registry.eraseExpired("tarnbox", 30, erased));
    EXPECT_EQ(ids(erased), (std::vector<std::string>{"old"}));
    // The product client's phones are left to others.
    EXPECT_EQ(ids(registry.getAllDevices()), (std::vector<std::string>{"fresh", "kapo-old"}));
}

TEST_F(RegistryTest, ReadersNeverSeeAHalfWrittenRecord) {
    // Writers refresh and expire records while readers copy them out; every copy must be one
    // whole advertisement (name, account and guide written together).
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                osko::bledevice d = phone("id" + std::to_string(i % 8));
                const std::string tag = std::to_string(w) + "-" + std::to_string(i) + std::string(40, 'x');
                d.deviceName = tag;
                d.account = tag;
                d.guide = static_cast<std::uint8_t>(tag.size());
                d.last_update_time = static_cast<std::uint64_t>(i % 2 == 0 ? 0 : now());
                registry.storeDevice(d);
                if (i % 16 == 0) {
                    std::vector<osko::bledevice> erased;
                    registry.eraseExpired("tarnbox", 30, erased);
                }
                if (i % 64 == 0) registry.removeDevice("id3");
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                for (const auto& d : registry.getDevicesByClient("tarnbox")) {
                    if (d.deviceName != d.account || d.guide != d.deviceName.size()) ++torn;
                }
                osko::bledevice one;
                if (registry.getDevice("id1", one) && one.deviceName != one.account) ++torn;
            }
        });
    }
    threads[2].join();
    threads[3].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(RegistryTest, ProcessWideRegistryIsOneObject) {
    EXPECT_EQ(BleDevicesManager::getInstance(), BleDevicesManager::getInstance());
    EXPECT_EQ(BleDevicesManagerV2::getInstance(), BleDevicesManagerV2::getInstance());
}

namespace {

osko::bledevice sameAccountPhone(const std::string& id) {
    osko::bledevice d = phone(id);
    d.address = 0xA1B2C3D4E5F6;
    d.brand = "brand-" + id;
    d.account = "acc";
    d.openId = "cafe0001";
    d.isOpenIdSame = true;
    d.isAccountFull = true;
    d.mask = 2;
    d.guide = 1;
    d.rssi = -128;
    d.status = 9;
    d.wifiBandSupported = 2;
    d.appType = 2;
    d.last_update_time = 1;
    return d;
}

}  // namespace

TEST_F(RegistryTest, SameAccountPhoneFromASighting) {
    clock.advanceMs(777);
    const BleDeviceV2 v(sameAccountPhone("a"), "BT");
    EXPECT_EQ(v.id, "a");
    EXPECT_EQ(v.deviceName, "name-a");
    EXPECT_EQ(v.brand, "brand-a");
    EXPECT_EQ(v.account, "acc");
    EXPECT_EQ(v.address, 0xA1B2C3D4E5F6u);
    EXPECT_EQ(v.version, 0x81);
    EXPECT_EQ(v.mask, 2);
    EXPECT_EQ(v.guide, 1);
    EXPECT_TRUE(v.isOpenIdSame && v.isAccountFull && !v.isDeviceNameFull);
    // Not taken from the sighting.
    EXPECT_EQ(v.rssi, 0);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.wifiBandSupported, 0);
    EXPECT_EQ(v.appType, 1);
    EXPECT_EQ(v.last_update_time, now());
    EXPECT_EQ(v.state, "discovered");
    EXPECT_EQ(v.connectType, "BT");
    // The same nineteen keys as the record, nothing of the link or state.
    osko::bledevice asRecord;
    asRecord.update(sameAccountPhone("a"));
    std::vector<std::string> keys, recordKeys;
    const nlohmann::json vJson = v.toJson();
    const nlohmann::json recordJson = asRecord.toJson();
    for (const auto& [k, value] : vJson.items()) keys.push_back(k);
    for (const auto& [k, value] : recordJson.items()) recordKeys.push_back(k);
    EXPECT_EQ(keys, recordKeys);
    EXPECT_EQ(v.toJson()["rssi"], 0);
}

TEST_F(RegistryTest, SameAccountPhoneUpdateAndSend) {
    BleDeviceV2 v(sameAccountPhone("a"), "BT");
    EXPECT_FALSE(v.send("{\"x\":1}"));  // no link: nothing to send over

    osko::bledevice later = sameAccountPhone("a");
    later.brand = "other";
    later.deviceName = "renamed";
    clock.advanceMs(5000);
    BleDeviceV2 newer(later, "BLE");
    newer.state = "connected";
    v.update(newer);
    EXPECT_EQ(v.deviceName, "renamed");
    EXPECT_EQ(v.last_update_time, now());
    EXPECT_EQ(v.brand, "brand-a");
    EXPECT_EQ(v.state, "discovered");
    EXPECT_EQ(v.connectType, "BT");

    auto link = std::make_shared<RecordingClient>(true);
    v.client = link;
    const BleDeviceV2 copy = v;  // copies share the one link
    EXPECT_TRUE(copy.send("hello"));
    EXPECT_EQ(link->sent, std::vector<std::string>{"hello"});
    v.client = std::make_shared<RecordingClient>(false);
    EXPECT_FALSE(v.send("hello"));
}

TEST_F(RegistryTest, SameAccountRegistry) {
    BleDevicesManagerV2 v2;
    EXPECT_TRUE(v2.storeSighting(BleDeviceV2(sameAccountPhone("b"), "BT")));
    EXPECT_TRUE(v2.addDevice("a", BleDeviceV2(sameAccountPhone("a"), "BT")));
    EXPECT_FALSE(v2.addDevice("a", BleDeviceV2(sameAccountPhone("b"), "BT")));  // the first stays

    // A later sighting refreshes a discovered phone...
    osko::bledevice renamed = sameAccountPhone("b");
    renamed.deviceName = "renamed";
    clock.advanceMs(1000);
    EXPECT_FALSE(v2.storeSighting(BleDeviceV2(renamed, "BT")));
    BleDeviceV2 out(osko::bledevice(), "");
    ASSERT_TRUE(v2.getDevice("b", out));
    EXPECT_EQ(out.deviceName, "renamed");
    EXPECT_EQ(out.last_update_time, now());

    // ...but not one that is being connected or is connected.
    for (const char* state : {"connecting", "connected"}) {
        BleDevicesManagerV2 busy;
        BleDeviceV2 phoneB(sameAccountPhone("b"), "BT");
        phoneB.state = state;
        busy.addDevice("b", phoneB);
        busy.storeSighting(BleDeviceV2(renamed, "BT"));
        ASSERT_TRUE(busy.getDevice("b", out));
        EXPECT_EQ(out.deviceName, "name-b") << state;
    }

    EXPECT_FALSE(v2.storeSighting(BleDeviceV2(osko::bledevice(), "BT")));  // no id
    EXPECT_FALSE(v2.getDevice("zz", out));
    const auto all = v2.getAllDevices();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "a");
    EXPECT_EQ(all[1].id, "b");
    EXPECT_TRUE(v2.parser().isValidDevice(sameAccountPhone("a")));
}
