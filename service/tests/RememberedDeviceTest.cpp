/*
 * Follows a remembered phone from its entry in the device list, through the record made of it, to
 * pre-connect attempts over WLAN and Bluetooth and the usage events they send. The attempts run
 * against fake phones, on loopback addresses for WLAN and on simulated RFCOMM for Bluetooth. When
 * the phone closes a Bluetooth channel, PreConnectionAbnormalPublisher has the report handled on
 * another thread, which looks the phone up in PreConnectDirectory, disconnects it and pushes the
 * list. Both are singletons that outlive a test, so what a test installs there has to be cleared
 * again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DeviceHandler/BleDeviceV2.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/bledevice.h"
#include "PreConnect/PreConnectDirectory.h"
#include "PreConnect/PreConnectionAbnormalPublisher.h"
#include "PreconnectWorld.h"
#include "TestPlatform.h"

using namespace std::chrono_literals;
using fakephone::BtPhone;
using fakephone::LanPhone;
using fakephone::PhoneLink;
using nlohmann::json;
using namespace preconnecttest;

namespace {

// PreconnectWorld is a base, so its tp exists by the time rfcomm is bound to the simulated world.
struct Remembered : ::testing::Test, PreconnectWorld {
    platform::sim::SimRfcomm& rfcomm = tp.host().simWorld().rfcomm();

    // The installed lookups capture locals of the test by reference and must not stay behind for
    // the next one.
    ~Remembered() override { PreConnectDirectory::getInstance().clear(); }

    // A LAN phone on a loopback address of its own, and the PC's LAN that holds it.
    std::unique_ptr<LanPhone> lanPhone(bool accepts) {
        lanOnLoopback();
        // The accepting and the refusing phone differ only in the open id of their reply: an
        // attempt succeeds with kPcOpenId and fails with another id.
        auto p = std::make_unique<LanPhone>(
            lanPort(), answering(false, {fakephone::frame(lanReply(23, accepts ? kPcOpenId : "other").dump())}));
        // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(p->ok());
        return p;
    }
    std::unique_ptr<BtPhone> btPhone() {
        return std::make_unique<BtPhone>(rfcomm, kPhoneBluetooth, BtFarawayDevice::kPhoneServiceClass,
                                         answering(true, {fakephone::frame(btReply(1, kPcOpenId).dump())}));
    }
    // One record serves both ways of connecting, so the result can be tried over WLAN and over
    // Bluetooth. The record is dereferenced unchecked: the entry must be one that is accepted.
    std::shared_ptr<DeviceWaitForPreConnect> phoneAt(const std::vector<std::string>& addresses) {
        return std::make_shared<DeviceWaitForPreConnect>(kPhoneId, *record(entry(addresses)));
    }
    // The next usage datagram as JSON; null when none comes.
    json nextUsage(std::chrono::milliseconds timeout = 10s) {
        const auto d = usage.receive(timeout);
        // Parsing does not throw here. Broken bytes give a discarded value, which is not null, so
        // they cannot pass for silence in the checks that expect no event.
        return d ? json::parse(d->bytes, nullptr, false) : json();
    }
    // A BLE sighting of the phone, seen now.
    void sightNow() {
        osko::bledevice d;
        d.id = kPhoneId;
        BleDevicesManagerV2::getInstance()->addDevice(kPhoneId, BleDeviceV2(d, "BT"));
    }
};

// The event's value with the fields of the PC's state as this PC has them: no Wi-Fi connection,
// the given addresses, no VPN, Bluetooth usable, Wi-Fi radio on, firewall on, hotspot band not known.
json expectedValue(const std::string& uniqueId, bool result, const std::string& steps, const std::string& pcIp = "") {
    return {{"market_name", "Phone A"}, {"device_type", 1},   {"connect_unique_id", uniqueId},
            {"connect_result", result ? 1 : 0}, {"fail_reason", steps}, {"pc_ssid", ""},
            {"is_vpn", 0},              {"pc_ip", pcIp},      {"pc_blue", 1},
            {"wifi", 1},                {"firewall", 1},      {"hotspot_fre", ""},
            {"hotspot_share", ""},      {"projection_com", 0}};
}

}  // namespace

TEST_F(Remembered, ListEntriesBecomeRecords) {
    // Applies one change to a full entry, so each case differs from the accepted one in just the
    // point it names.
    const auto with = [](std::function<void(json&)> change) {
        json e = PreconnectWorld::entry({"192.168.3.40"});
        change(e);
        return e;
    };
    const struct Case {
        const char* what;
        json entry;
        // Whether setAllInfo takes the entry. That is not the same as a valid device: an entry
        // without a business id is taken, but its deviceId stays empty and isValid is false.
        bool ok;
        // The first four bytes of the business id in hex, padded with zeros: "ab" is 0x61 0x62 and
        // becomes 61620000.
        std::string deviceId;
        std::string type;
        std::string bluetooth;
        // Read from the text without colons up to the first character that is not hex: "AB:CD:zz"
        // keeps the text ABCDzz but gives the number 0xABCD.
        std::uint64_t address;
        // 2 means that no usable switch was reported. A string "1" or a boolean true does not
        // count as a number and leaves it at 2.
        int btSwitch;
        int wifiSwitch;
    } cases[] = {
        {"a full entry", with([](json&) {}), true, "61626364", "phone", "0C1D2E3F4051", kPhoneBluetooth, 1, 1},
        {"a short business id", with([](json& e) { e["bizInfo"]["conn_base"]["businessId"] = "ab"; }), true, "61620000",
         "phone", "0C1D2E3F4051", kPhoneBluetooth, 1, 1},
        {"no business id", with([](json& e) { e.erase("bizInfo"); }), true, "", "phone", "0C1D2E3F4051", kPhoneBluetooth, 1, 1},
        {"a pad", with([](json& e) { e["type"] = 2; }), true, "61626364", "pad", "0C1D2E3F4051", kPhoneBluetooth, 1, 1},
        {"type 7", with([](json& e) { e["type"] = 7; }), true, "61626364", "unknowed", "0C1D2E3F4051", kPhoneBluetooth, 1, 1},
        {"type 1.9 is cut", with([](json& e) { e["type"] = 1.9; }), true, "61626364", "phone", "0C1D2E3F4051", kPhoneBluetooth, 1, 1},
        {"a null address", with([](json& e) { e["bluetooth"] = nullptr; }), true, "61626364", "phone", "", 0, 1, 1},
        {"an address without colons", with([](json& e) { e["bluetooth"] = "AABBCCDDEEFF"; }), true, "61626364", "phone",
         "AABBCCDDEEFF", 0xAABBCCDDEEFF, 1, 1},
        {"an address that stops being hex", with([](json& e) { e["bluetooth"] = "AB:CD:zz"; }), true, "61626364", "phone",
         "ABCDzz", 0xABCD, 1, 1},
        {"switches of other types keep 2", with([](json& e) { e["btSwitch"] = "1"; e["wifiSwitch"] = true; }), true,
         "61626364", "phone", "0C1D2E3F4051", kPhoneBluetooth, 2, 2},
        {"no name", with([](json& e) { e.erase("name"); }), false, "", "", "", 0, 2, 2},
        {"a numeric model", with([](json& e) { e["model"] = 5; }), false, "", "", "", 0, 2, 2},
        {"inets of another type", with([](json& e) { e["inets"] = "192.168.3.40"; }), false, "", "", "", 0, 2, 2},
        {"not an object", json::array(), false, "", "", "", 0, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case, so a refused entry must leave the initial values. The entry
        // without a name still has a good Bluetooth address, and yet none may show up: nothing is
        // stored until the whole entry has passed.
        WlanFarawayDevice r;
        EXPECT_EQ(r.setAllInfo(c.entry), c.ok);
        EXPECT_EQ(r.getDeviceId(), c.deviceId);
        EXPECT_EQ(r.isValid(), !c.deviceId.empty());
        EXPECT_EQ(r.getType(), c.type);
        EXPECT_EQ(r.getBluetooth(), c.bluetooth);
        EXPECT_EQ(r.record().bluetoothAddress, c.address);
        EXPECT_EQ(r.record().btSwitch, c.btSwitch);
        EXPECT_EQ(r.getWifiSwitch(), c.wifiSwitch);
    }
    EXPECT_TRUE(logged("deviceId 61626364 report wifiSwitch is null"));
    EXPECT_TRUE(logged("device list entry dropped: \"name\" is missing or of another type"));
}

TEST_F(Remembered, TheRecordAsJsonAndItsCopies) {
    auto r = record(entry({"192.168.3.40"}));
    // The clock moves only when a test moves it, so the discovery time can be compared exactly.
    const json all = r->getAllInfo();
    EXPECT_EQ(all, json({{"userId", "phone-owner-7"},
                         {"deviceId", "61626364"},
                         {"cloudDeviceId", "cloud-77"},
                         {"type", "phone"},
                         {"name", "Phone A"},
                         {"bluetooth", "0C1D2E3F4051"},
                         {"inets", {{{"inet", "203.0.113.9"}, {"localInet", "192.168.3.40"}, {"netmark", "255.255.255.0"}, {"ssid", "HomeNet"}}}},
                         {"deviceDiscoverTime", static_cast<std::uint64_t>(clock.steadyNowMs())},
                         {"btSwitch", 1},
                         {"wifiSwitch", 1},
                         {"reportTime", "2026-12-01 10:00:00"},
                         {"ext", {{"k", "v"}}},
                         {"model", "X1"}}));
    // Null inets are accepted and the key is then left out of the JSON, while inets of another
    // type, such as a string, make the whole entry fail.
    json noInets = entry({});
    noInets["inets"] = nullptr;
    EXPECT_FALSE(record(noInets)->getAllInfo().contains("inets"));
    EXPECT_FALSE(record(noInets)->hasAddress());

    BtFarawayDevice bt(*r);
    EXPECT_EQ(bt.getAllInfo(), all);
    // Copying a device onto itself must leave its record whole, which a copy that clears its
    // target first would not.
    bt.copyInfo(bt);
    EXPECT_EQ(bt.getAllInfo(), all);
    // The copy replaces the addresses: the first one is now that of the other record.
    r->copyInfo(*record(entry({"10.0.0.2"})));
    EXPECT_EQ(r->getInets().front().localInet, "10.0.0.2");
}

TEST_F(Remembered, TheDeviceListEntryOfAPhone) {
    auto p = lanPhone(true);
    auto phone = phoneAt({p->address()});
    // Built from a record alone, the phone is faraway and not nearby. The sighting and setNearby
    // below add the second half of discoveryType.
    EXPECT_TRUE(phone->isFaraway());
    EXPECT_FALSE(phone->isNearby());
    osko::bledevice seen;
    seen.id = kPhoneId;
    const BleDeviceV2 sighting(seen, "BT");
    phone->setBleDevice(&sighting);
    phone->setNearby(true);
    // connectType reads FARAWAYBT even though nothing is connected; it changes to FARAWAYWLAN once
    // the WLAN link is up.
    json expected = {{"isConnected", false},
                     {"connectType", "FARAWAYBT"},
                     {"connectCount", 0},
                     {"isMobileBTConnectOverRange", false},
                     {"preconnectTryNumber", 0},
                     {"discoveryType", "nearby|faraway"},
                     {"deviceName", "Phone A"},
                     {"id", "61626364"},
                     {"cloudDeviceId", "cloud-77"},
                     {"openId", "phone-owner-7"},
                     {"account", kPcAccount},
                     {"deviceType", "phone"},
                     {"rssi", -99},
                     {"btSwitch", 1},
                     {"wifiSwitch", 1},
                     {"inets", {{{"inet", "203.0.113.9"}, {"localInet", p->address()}, {"netmark", "255.255.255.0"}, {"ssid", "HomeNet"}}}},
                     {"reportTime", "2026-12-01 10:00:00"},
                     {"cloudConnectionSupported", true},
                     {"ext", {{"k", "v"}}},
                     {"bluetooth", "0C1D2E3F4051"},
                     {"model", "X1"}};
    EXPECT_EQ(phone->toDeviceListJson(), expected);
    ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
    // These three fields are all that a successful attempt changes. connectCount stays 0 in spite
    // of the open link.
    expected["isConnected"] = true;
    expected["connectType"] = "FARAWAYWLAN";
    expected["preconnectTryNumber"] = 1;
    EXPECT_EQ(phone->toDeviceListJson(), expected);
    phone->setNearby(false);
    EXPECT_EQ(phone->toDeviceListJson()["discoveryType"], "faraway");
    phone->disconnectAll();
    EXPECT_FALSE(phone->isConnected());

    // A phone known from a sighting alone has no faraway devices. PreConnect then returns false
    // before it counts a try, and createFarawayDevices adds both devices later, from a record.
    DeviceWaitForPreConnect nearbyOnly(kPhoneId, sighting);
    EXPECT_TRUE(nearbyOnly.isNearbyValid());
    EXPECT_EQ(nearbyOnly.getDevice(EConnectType::WLAN), nullptr);
    EXPECT_FALSE(nearbyOnly.PreConnect(EConnectType::Bluetooth));
    EXPECT_EQ(nearbyOnly.getPreconnectTryNumber(), 0);
    nearbyOnly.createFarawayDevices(*record(entry({"10.0.0.2"})));
    EXPECT_NE(nearbyOnly.getDevice(EConnectType::WLAN), nullptr);
    EXPECT_NE(nearbyOnly.getDevice(EConnectType::Bluetooth), nullptr);
    // A type that is neither WLAN nor Bluetooth gives null, not one of the two devices.
    EXPECT_EQ(nearbyOnly.getDevice(static_cast<EConnectType>(3)), nullptr);
}

TEST_F(Remembered, TheFirstSuccessfulAttemptSendsBothUsageEventsThenOnlyTheAttempt) {
    // A fixed wall time lets createTime be compared exactly in both events.
    clock.setWall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797000000123)));
    auto p = lanPhone(true);
    auto phone = phoneAt({p->address()});
    ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
    const std::string uniqueId = phone->getDevice(EConnectType::WLAN)->getConnectUniqueId();
    const std::int64_t wall = 1797000000123;

    // The order is part of the check: the attempt event R688|10253 comes first, then the
    // first-attempt event R688|10254.
    json attempt = nextUsage();
    ASSERT_TRUE(attempt.is_object()) << "the attempt event";
    EXPECT_EQ(attempt["createTime"], wall);
    ASSERT_TRUE(attempt["value"]["duration"].is_number_integer());
    EXPECT_GE(attempt["value"]["duration"].get<int>(), 0);
    // The PC's one address: that of the LAN its phone is on.
    json value = expectedValue(uniqueId, true, "", "127.0.0.1#");
    // How long the attempt took is not known beforehand. It is checked for type and sign above and
    // then copied into the expected value, so that the whole event can be compared at once.
    value["duration"] = attempt["value"]["duration"];
    EXPECT_EQ(attempt, json({{"pType", 0}, {"eventID", "R688|10253"}, {"value", value}, {"isDayReport", 0}, {"createTime", wall}}));

    const json first = nextUsage();
    EXPECT_EQ(first, json({{"pType", 0}, {"eventID", "R688|10254"}, {"value", expectedValue(uniqueId, true, "", "127.0.0.1#")},
                           {"isDayReport", 0}, {"createTime", wall}}));
    EXPECT_TRUE(logged("preConnect[1] devid:61626364 result is success"));

    // With the link up, PreConnect answers true at once: no try is counted and no event sent, so
    // the next datagram belongs to the attempt after the disconnect.
    EXPECT_TRUE(phone->PreConnect(EConnectType::WLAN)) << "connected already";
    EXPECT_EQ(phone->getPreconnectTryNumber(), 1);
    phone->disconnect(EConnectType::WLAN);
    ASSERT_TRUE(phone->PreConnect(EConnectType::WLAN));
    EXPECT_EQ(phone->getPreconnectTryNumber(), 2);
    EXPECT_EQ(nextUsage()["eventID"], "R688|10253");
    EXPECT_TRUE(nextUsage(500ms).is_null()) << "the first-attempt event went out once";
    phone->disconnectAll();
}

TEST_F(Remembered, AFailedAttemptIsReportedOnlyWhenThePhoneIsNearOrOnThePcsNetwork) {
    auto phone = phoneAt({"127.0.0.1"});  // nothing of the phone answers anywhere
    // The first failed attempt: only the first-attempt event.
    EXPECT_FALSE(phone->PreConnect(EConnectType::Bluetooth));
    // A failed first attempt sends R688|10254 alone. The phone has not been seen over BLE yet, so
    // no attempt event goes with it.
    json first = nextUsage();
    EXPECT_EQ(first["eventID"], "R688|10254");
    EXPECT_EQ(first["value"]["connect_result"], 0);
    EXPECT_EQ(first["value"]["fail_reason"], "BCB:-1");
    EXPECT_TRUE(logged("preConnect[2] devid:61626364 result is failed"));
    EXPECT_FALSE(phone->PreConnect(EConnectType::Bluetooth));
    EXPECT_TRUE(nextUsage(500ms).is_null()) << "not seen over BLE: not reported";

    sightNow();
    osko::bledevice seen;
    seen.id = kPhoneId;
    const BleDeviceV2 sighting(seen, "BT");
    phone->setBleDevice(&sighting);
    // One millisecond short of 30 s since the sighting, so the failure is still reported.
    clock.advanceMs(29999);
    EXPECT_FALSE(phone->PreConnect(EConnectType::Bluetooth));
    json reported = nextUsage();
    EXPECT_EQ(reported["eventID"], "R688|10253");
    EXPECT_EQ(reported["value"]["duration"], 0);
    EXPECT_EQ(reported["value"]["connect_result"], 0);
    EXPECT_EQ(reported["value"]["fail_reason"], "BCB:-1");
    // Now exactly 30 000 ms have passed and the sighting no longer counts: the limit itself is
    // already too old.
    clock.advanceMs(1);
    EXPECT_FALSE(phone->PreConnect(EConnectType::Bluetooth));
    EXPECT_TRUE(nextUsage(500ms).is_null()) << "seen 30 s ago: not reported";
    // All four attempts are counted, whether reported or not.
    EXPECT_EQ(phone->getPreconnectTryNumber(), 4);

    // WLAN: reported while the PC is on one of the phone's networks.
    auto& world = tp.host().simWorld();
    platform::AdapterInfo wifi;
    wifi.name = "{wifi}";
    wifi.description = "Wi-Fi";
    wifi.type = platform::AdapterType::Wifi;
    wifi.mac = {0x70, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C};
    wifi.status = platform::AdapterStatus::Up;
    platform::Ipv4Address ip;
    // This address shows up as pc_ip in the report at the end of the test.
    platform::parseIpv4("192.168.3.25/24", ip);
    wifi.ipv4.push_back(ip);
    world.adapters().addAdapter(wifi);
    std::string nobody;
    {
        // The fake phone is closed at the end of the block. What remains is an address where it no
        // longer listens, so the WLAN attempt fails.
        LanPhone gone(lanPort(), nullptr);
        nobody = gone.address();
    }
    auto lan = phoneAt({nobody});
    // Marks the first attempt as done, so no R688|10254 can come and silence means that the
    // attempt event was not sent either.
    lan->setFirstConnect(false);
    EXPECT_FALSE(lan->PreConnect(EConnectType::WLAN));
    EXPECT_TRUE(nextUsage(500ms).is_null()) << "the PC is on no network of the phone";
    // HomeNet is also the ssid in the phone's entry. The adapter was there during the attempt
    // before, which went unreported, so joining this network is what makes the difference.
    ASSERT_TRUE(world.wlan().connect("{w}", {"HomeNet", "HomeNet"}, 6));
    EXPECT_FALSE(lan->PreConnect(EConnectType::WLAN));
    reported = nextUsage();
    EXPECT_EQ(reported["eventID"], "R688|10253");
    EXPECT_EQ(reported["value"]["fail_reason"], "WCA:-1");
    EXPECT_EQ(reported["value"]["pc_ssid"], "HomeNet");
    EXPECT_EQ(reported["value"]["pc_ip"], "192.168.3.25#");
}

// Neither attempt can succeed and the phone was not seen nearby, so no attempt event is due.
// Whichever thread ends first must take the first-connect flag in one step; reading it and
// clearing it separately could let both send R688|10254.
TEST_F(Remembered, TwoAttemptsEndingTogetherSendTheFirstAttemptEventOnce) {
    auto lan = lanPhone(false);  // refuses: the attempt ends after its answers
    auto phone = phoneAt({lan->address()});
    std::thread a([&] { phone->PreConnect(EConnectType::WLAN); });
    std::thread b([&] { phone->PreConnect(EConnectType::Bluetooth); });
    a.join();
    b.join();
    EXPECT_EQ(nextUsage()["eventID"], "R688|10254");
    EXPECT_TRUE(nextUsage(1s).is_null());
    EXPECT_EQ(phone->getPreconnectTryNumber(), 2);
    EXPECT_FALSE(phone->isFirstConnect());
    // The false is the flag as the attempts left it; the next line reads the new value.
    EXPECT_FALSE(phone->setFirstConnect(true));
    EXPECT_TRUE(phone->isFirstConnect());
}

TEST_F(Remembered, AVanishedPhoneIsDisconnectedAndTheListPushedOnce) {
    auto bt = btPhone();
    auto phone = phoneAt({"192.168.3.40"});
    // Atomic because the list is pushed from the thread of the attempt as well as from the one
    // that handles the report.
    std::atomic<int> pushes{0};
    PreConnectDirectory::getInstance().install(
        [&](const std::string& id) { return id == kPhoneId ? phone : nullptr; }, [&] { ++pushes; });
    ASSERT_TRUE(phone->PreConnect(EConnectType::Bluetooth));
    EXPECT_EQ(pushes.load(), 1) << "a successful pre-connect pushes the list";
    EXPECT_TRUE(phone->toDeviceListJson()["isConnected"].get<bool>());
    // The phone's end of the first channel. Closing it plays a phone that goes away without the PC
    // asking for it.
    auto link = bt->links().wait(0);
    ASSERT_TRUE(link);
    link->close();
    // The second push is the sign that the report has been handled, so the checks below wait for
    // it.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return pushes.load() == 2; }));
    EXPECT_FALSE(phone->isBtConnected());
    EXPECT_FALSE(phone->toDeviceListJson()["isConnected"].get<bool>());
    EXPECT_EQ(loggedCount("preconnectionAbnormalNotify"), 1u);
    EXPECT_EQ(loggedCount("Disconnect one device preconnect, device id: 61626364"), 1u);
    EXPECT_FALSE(PreConnectionAbnormalPublisher::getInstance().subscriber().isBusy());
}

// The report of a channel the phone closed is handled on another thread, later: by then the
// channel may have been opened again, and the report must not end the new one.
TEST_F(Remembered, TheLateReportOfAnEndedChannelLeavesTheChannelOpenedSince) {
    auto bt = btPhone();
    auto phone = phoneAt({"192.168.3.40"});
    std::mutex m;
    std::condition_variable cv;
    // held tells the test that the lookup has been reached, and release lets the lookup go on.
    // Both are guarded by m.
    bool held = false;
    bool release = false;
    // However the test ends, the report's thread is let go and ended before what it uses goes.
    struct LetGo {
        std::mutex& m;
        std::condition_variable& cv;
        bool& release;
        ~LetGo() {
            {
                // The lock is given up before stop(): the waiting lookup needs m to wake up, and
                // stopping while holding it would keep that thread from ending.
                std::lock_guard lock(m);
                release = true;
            }
            cv.notify_all();
            PreConnectionAbnormalPublisher::getInstance().stop();
            PreConnectDirectory::getInstance().clear();
        }
    } letGo{m, cv, release};
    PreConnectDirectory::getInstance().install(
        [&](const std::string& id) -> std::shared_ptr<DeviceWaitForPreConnect> {
            if (id != kPhoneId) return nullptr;
            // The report's handling waits here until the channel has been opened again.
            std::unique_lock lock(m);
            held = true;
            cv.notify_all();
            // Waiting gives m up, so the test can go on meanwhile. The 10 s limit keeps a failed
            // test from hanging.
            cv.wait_for(lock, 10s, [&] { return release; });
            return phone;
        },
        nullptr);
    ASSERT_TRUE(phone->PreConnect(EConnectType::Bluetooth));
    auto first = bt->links().wait(0);
    ASSERT_TRUE(first);
    first->close();
    {
        std::unique_lock lock(m);
        // From here on the report of the first channel is parked inside the lookup, with the phone
        // not yet returned.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
    }
    // The phone must count as disconnected before the next PreConnect, which would otherwise
    // answer true for the old channel and open no new one.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return !phone->isBtConnected(); }));
    ASSERT_TRUE(phone->PreConnect(EConnectType::Bluetooth));
    // The second link on the phone's side proves that a new channel was really opened.
    ASSERT_TRUE(bt->links().wait(1));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Waits for the log line that the late handling writes when it finds the newer channel.
    // Checking the connection earlier would prove nothing.
    ASSERT_TRUE(platform::testing::waitUntil([&] { return loggedCount("opened again since; the new one stays") == 1; }));
    EXPECT_TRUE(phone->isBtConnected());
    EXPECT_EQ(loggedCount("Disconnect one device preconnect"), 0u);
    EXPECT_FALSE(PreConnectionAbnormalPublisher::getInstance().subscriber().isBusy());

    // The new channel's own end is reported and handled as before.
    auto second = bt->links().wait(1);
    // release is still true, so the lookup for this report does not wait.
    second->close();
    ASSERT_TRUE(platform::testing::waitUntil([&] { return loggedCount("Disconnect one device preconnect") == 1; }));
    EXPECT_FALSE(phone->isBtConnected());
}

TEST(AbnormalConnection, ReportsArrivingWhileOneIsHandledWaitTheirTurn) {
    platform::testing::TestPlatform tp;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The ids in the order in which they are looked up, which is the order of handling.
    std::vector<std::string> looked;
    PreConnectDirectory::getInstance().install(
        [&](const std::string& id) -> std::shared_ptr<DeviceWaitForPreConnect> {
            std::unique_lock lock(m);
            looked.push_back(id);
            cv.notify_all();
            // Only the first id waits, which holds up the handling while more reports come in. The
            // null answer below ends each one at the lookup.
            if (id == "00000001") cv.wait_for(lock, 10s, [&] { return release; });
            return nullptr;
        },
        nullptr);
    auto& publisher = PreConnectionAbnormalPublisher::getInstance();
    for (const char* id : {"00000001", "00000002", "00000003"}) publisher.addDeviceId(id);
    publisher.addDeviceId("00000002");  // registered twice: still once
    publisher.notifySubscribers("00000001");
    {
        std::unique_lock lock(m);
        // The first report must be in handling before the others are sent, or they would not
        // arrive while one is busy.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !looked.empty(); }));
    }
    EXPECT_TRUE(publisher.subscriber().isBusy());
    // A report uses up the registration of its id. The second one for 00000002 and the one for
    // 00000009, which was never added, therefore lead to no lookup.
    publisher.notifySubscribers("00000002");
    publisher.notifySubscribers("00000002");  // no longer registered: only the log line
    publisher.notifySubscribers("00000003");
    publisher.notifySubscribers("00000009");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(platform::testing::waitUntil([&] {
        std::lock_guard lock(m);
        return looked.size() == 3;
    }));
    // Ends the handling thread, after which looked can be read without the lock.
    publisher.stop();
    EXPECT_EQ(looked, (std::vector<std::string>{"00000001", "00000002", "00000003"}));
    // This test has no fixture to clear the directory, and the installed lookup refers to its
    // locals.
    PreConnectDirectory::getInstance().clear();
}
