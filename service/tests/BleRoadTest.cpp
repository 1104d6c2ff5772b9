// The BLE road through the real command server on 127.0.0.1: a simulated phone advertises on the
// simulated air, the PC client scans, lists and connects it, and the phone answers over simulated
// GATT; the network is the simulated hotspot or Wi-Fi Direct group.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "BlePhonePayloads.h"
#include "BleRoadSupport.h"
#include "BluetoothAdvertisement/BleScanner.h"
#include "BluetoothConnect/BleConnectFlow.h"
#include "BluetoothConnect/BleGattClient.h"
#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "ClientCommandServer.h"
#include "DemoPhones.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "platform/sim_adapters.h"
#include "platform/sim_gatt.h"
#include "platform/sim_tethering.h"
#include "platform/sim_wifi_direct.h"

using namespace std::chrono_literals;
using namespace blepayloads;
using platform::testing::waitUntil;
namespace demo = platform::testing::demo;

namespace {

const std::vector<std::uint8_t> kBtMac{0x02, 0x48, 0x42, 0x00, 0x00, 0x01};
constexpr std::uint64_t kPhoneAddress = 0x0000A1B2C3D4E5F6;
constexpr platform::Guid kNotify = BleGattClient::kNotifyCharacteristic;
constexpr platform::Guid kWrite = BleGattClient::kWriteCharacteristic;
constexpr platform::Guid kCancel = BleGattClient::kCancelCharacteristic;
const std::string kAccepted = R"({"response_code":0,"state":0})";

std::string joined(const std::string& address) {
    return R"({"response_code":2,"ssid":")" + address + R"(","state":0})";
}


// One phone: heard on the air, answering over GATT under the service of the client kind.
struct RoadPhone {
    std::shared_ptr<platform::sim::SimAirPhone> air;
    std::shared_ptr<platform::sim::SimGattPhone> gatt;

    void offer(const platform::Guid& service) {
        gatt->addCharacteristic(service, kNotify, platform::gattprop::kNotify);
        gatt->addCharacteristic(service, kWrite, platform::gattprop::kWrite);
        gatt->addCharacteristic(service, kCancel, platform::gattprop::kWrite);
    }
    bool advertise(const Bytes& section) {
        return air->advertiseManufacturer(BleCompany::MAKER_ID, Bytes(section.begin() + 2, section.end()));
    }
    // What the PC wrote as its network record (waits for the write).
    nlohmann::json networkRecord() const {
        if (!gatt->waitForWrites(kWrite, 1, 20s)) return nullptr;
        return nlohmann::json::parse(gatt->writes(kWrite).front(), nullptr, false);
    }
};

struct BleRoad : clientcommands::ClientCommandServer {
    platform::sim::SimBleScanning& air = world.bleScanning();

    void SetUp() override {
        ClientCommandServer::SetUp();
        ApShare::releaseInstance();
        WfdShare::releaseInstance();
        BleDevicesManager::getInstance()->clearAllDevices();
        ConnectStateFlags::getInstance().setBluetoothAvailable(true);
        world.bluetooth().addAdapter({0x024842000001, true, true, true, true}, platform::RadioState::On);
        world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
        world.wlan().addInterface({"{5a0e3f4c-0000-4000-8000-000000000001}", "Simulated Wi-Fi Adapter"});
        world.tethering().setInternetConnection(true);
        bleroad::preparePc(worker, 10s);
    }
    void TearDown() override {
        ClientCommandServer::TearDown();
        world.drain();
        ApShare::releaseInstance();
        WfdShare::releaseInstance();
        BleDevicesManager::getInstance()->clearAllDevices();
        ConnectStateFlags::getInstance().setBluetoothAvailable(true);
    }

    RoadPhone phone(std::uint64_t address = kPhoneAddress) { return phoneAt(address); }
    RoadPhone phoneAt(std::uint64_t address) {
        RoadPhone p;
        p.air = air.addPhone(address);
        p.gatt = p.air->gatt();
        return p;
    }
    // Scans, lets the phone advertise, and waits until the registry holds it.
    void heard(RoadPhone& p, const Bytes& section) {
        worker.m_bleScanner->start();
        ASSERT_TRUE(p.advertise(section));
        ASSERT_TRUE(world.drain());
    }
    nlohmann::json connect(const std::string& id, const std::string& app) {
        return replyJson(post({{"cmd", "connect"}, {"args", {id}}, {"app", app}}));
    }
    // A connect that runs on while the test plays the phone.
    std::future<nlohmann::json> connectAsync(const std::string& id, const std::string& app) {
        return std::async(std::launch::async, [this, id, app] { return connect(id, app); });
    }
    // A PC with a Wi-Fi Direct adapter (group "DIRECT-hb-PC") and a PC-suite phone asking for
    // Wi-Fi Direct that the scanner heard.
    RoadPhone wifiDirectSuitePhone() {
        world.adapters().addAdapter(platform::sim::wifiDirectAdapter({0x72, 0x1A, 0xB8, 0x0A, 0x0B, 0x0C}));
        world.wifiDirect().setLegacySettings({"DIRECT-hb-PC", "group-pass-42"});
        auto p = phone();
        p.offer(BleGattClient::kServicePcSuite);
        LongForm suitePhone;
        suitePhone.version = 0x82;  // the PC suite, Wi-Fi Direct
        heard(p, suitePhone.bytes());
        return p;
    }
    // A phone joins the running group and is given host.
    bool joinsTheGroup(const std::string& host) {
        platform::sim::SimWfdPhone wfdPhone;
        wfdPhone.id = "wfd#1";
        wfdPhone.remoteHosts = {host};
        return world.wifiDirect().requestConnection(wfdPhone);
    }
    // A product-client phone the scanner heard, and an attempt to connect it that has come as far as
    // writing the PC's network record to the phone.
    struct Attempt {
        RoadPhone phone;
        std::future<nlohmann::json> reply;
    };
    Attempt attemptUnderWay(const nlohmann::json& args = {"112233445566"}) {
        Attempt a{phone(), {}};
        a.phone.offer(BleGattClient::kServiceProductClient);
        heard(a.phone, shortForm(0x01, 2, bytesOf(demo::kPhoneName)));
        a.reply = std::async(std::launch::async, [this, args] {
            return replyJson(post({{"cmd", "connect"}, {"args", args}, {"app", "kapo"}}));
        });
        EXPECT_TRUE(a.phone.gatt->waitForWrites(kWrite, 1, 20s));
        return a;
    }
    void expectNoPassphraseLogged(const std::string& passphrase) {
        for (const auto& line : tp.debugOutput().lines()) EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
    }
};

}  // namespace

TEST_F(BleRoad, ScanListAndConnectAPhoneOverTheHotspot) {
    auto p = phone();
    p.offer(BleGattClient::kServiceProductClient);
    // The scan restarts the watcher and lists what the registry holds at once: nothing yet.
    auto scan = replyJson(post({{"cmd", "startScan"}, {"args", nlohmann::json::array()}, {"app", "kapo"}}));
    EXPECT_EQ(scan, nlohmann::json::parse(R"({"error":-10007,"error_message":"kapo no device found"})"));
    EXPECT_EQ(air.watchersRunning(), 1);
    ASSERT_TRUE(p.advertise(shortForm(0x01, 2, bytesOf(demo::kPhoneName))));
    ASSERT_TRUE(world.drain());

    const auto all = replyJson(post({{"cmd", "queryAll"}, {"args", nlohmann::json::array()}, {"app", "kapo"}}));
    ASSERT_EQ(all["error"], 0) << all.dump();
    ASSERT_EQ(all["data"].size(), 1u) << all.dump();
    const auto& listed = all["data"][0];
    EXPECT_EQ(listed["id"], "112233445566");
    EXPECT_EQ(listed["deviceName"], demo::kPhoneName);
    EXPECT_EQ(listed["name"], demo::kPhoneName);
    EXPECT_EQ(listed["address"], kPhoneAddress);
    EXPECT_EQ(listed["version"], 1);
    EXPECT_EQ(listed["mask"], 2);
    EXPECT_EQ(listed["appType"], 2);
    EXPECT_EQ(listed["deviceType"], "phone");
    EXPECT_EQ(listed["isOpenIdSame"], false);
    EXPECT_EQ(listed["account"], "");
    EXPECT_EQ(listed.size(), 20u) << "the record's nineteen keys and the name";

    auto reply = connectAsync("112233445566", "kapo");
    const auto record = p.networkRecord();
    const std::string ssid = ApShare::getInstance()->requestSsid();
    EXPECT_EQ(record, nlohmann::json({{"connect_from", "1"},
                                      {"connect_mode", "ap"},
                                      {"connectionType", ""},
                                      {"extra_info", ""},
                                      {"host_id", "024842000001"},
                                      {"hostname", "DESK****RT4"},
                                      {"mac", "024842000001"},
                                      {"open_id", ""},
                                      {"openid_verify", false},
                                      {"phone_ip", ""},
                                      {"psk", "90817263"},
                                      {"ssid", ssid},
                                      {"token", 0},
                                      {"username", ""}}));
    EXPECT_EQ(ssid.rfind("osko_", 0), 0u) << ssid;
    EXPECT_EQ(world.tethering().state(), platform::TetheringState::On);
    ASSERT_TRUE(p.gatt->notify(kNotify, kAccepted));
    ASSERT_TRUE(p.gatt->notify(kNotify, joined("192.168.137.20")));
    EXPECT_EQ(reply.get(), nlohmann::json::parse(R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0_NI:0",
        "data":"192.168.137.20","error":0,"error_message":""})"));
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
    EXPECT_EQ(world.tethering().state(), platform::TetheringState::On) << "the phone uses it";
    expectNoPassphraseLogged("90817263");
}

TEST_F(BleRoad, ThePcSuiteGetsAWifiDirectGroupForAPhoneThatAdvertisesIt) {
    auto p = wifiDirectSuitePhone();

    auto reply = connectAsync("0a0b0c0d", "tarnbox");
    const auto record = p.networkRecord();
    EXPECT_EQ(record["connect_mode"], "wifiDirect");
    EXPECT_EQ(record["ssid"], "DIRECT-hb-PC");
    EXPECT_EQ(record["psk"], "group-pass-42");
    EXPECT_EQ(record["mac"], "72:1A:B8:0A:0B:0C");
    EXPECT_EQ(record["username"], "");
    EXPECT_TRUE(WfdShare::getInstance()->isStarted());
    // The phone joins the group before it reports; the group's address is the one handed on.
    ASSERT_TRUE(joinsTheGroup("192.168.49.20"));
    ASSERT_TRUE(waitUntil([] { return WfdShare::getInstance()->getWfdDeviceCount() == 1; }));
    ASSERT_TRUE(p.gatt->notify(kNotify, kAccepted));
    ASSERT_TRUE(p.gatt->notify(kNotify, joined("10.1.1.1")));
    // The group's step has no entry of its own in the step table: it adds a bare "_".
    EXPECT_EQ(reply.get(), nlohmann::json::parse(R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0__PC:0_TO:0_NI:0",
        "data":"192.168.49.20","error":0,"error_message":""})"));
    WfdDeviceRecord peer;
    EXPECT_TRUE(WfdShare::getInstance()->getWfdDevice("0a0b0c0d", peer));
    expectNoPassphraseLogged("group-pass-42");
}

// The group records a phone that joins on its own thread, some time after the phone reports that
// it joined: the PC client is handed the group's address once the record is there, and a phone the
// group never heard of is not reported as connected with no address.
TEST_F(BleRoad, AWifiDirectPhoneIsHandedOnOnlyWithTheAddressTheGroupRecordedForIt) {
    auto t = worker.bleConnectTimings();
    t.peerWait = 2s;
    worker.setBleConnectTimings(t);
    auto p = wifiDirectSuitePhone();

    // First a phone that reports an address the group never gave it: no record comes.
    auto unknown = connectAsync("0a0b0c0d", "tarnbox");
    ASSERT_EQ(p.networkRecord()["connect_mode"], "wifiDirect");
    ASSERT_TRUE(p.gatt->notify(kNotify, kAccepted));
    ASSERT_TRUE(p.gatt->notify(kNotify, joined("10.1.1.1")));
    const auto refused = unknown.get();
    EXPECT_EQ(refused["error"], -10004) << refused.dump();
    EXPECT_EQ(refused["error_message"], "[Ble search] phone do not send ip to PC\n") << refused.dump();
    EXPECT_EQ(refused["data"], "") << refused.dump();

    // Then one whose record comes a while after its report.
    auto late = connectAsync("0a0b0c0d", "tarnbox");
    ASSERT_TRUE(p.gatt->waitForWrites(kWrite, 2, 20s)) << "the second attempt's network record";
    ASSERT_TRUE(p.gatt->notify(kNotify, kAccepted));
    ASSERT_TRUE(p.gatt->notify(kNotify, joined("10.1.1.1")));
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(joinsTheGroup("192.168.49.20"));
    const auto handed = late.get();
    EXPECT_EQ(handed["error"], 0) << handed.dump();
    EXPECT_EQ(handed["data"], "192.168.49.20") << handed.dump();
}

TEST_F(BleRoad, PhoneBehavioursAndTheirReplies) {
    // A hotspot that was on before the attempts stays on whatever they end with.
    world.tethering().setOn(true);
    struct Case {
        const char* what;
        bool offersService;
        std::vector<std::string> replies;  // notified after the PC's write
        std::string id;                    // empty: the phone's
        std::string expected;
    } cases[] = {
        {"busy", true, {R"({"response_code":0,"state":3})"}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0","data":"","error":-10001,"error_message":"[Ble search] phone is busy\n"})"},
        {"rejected", true, {R"({"response_code":1,"state":0})"}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0","data":"3","error":-10004,"error_message":"[Ble search] phone is rejected\n"})"},
        {"cancelled by the phone", true, {kAccepted, R"({"response_code":3,"state":0})"}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0_NI:0","data":"1","error":-10004,"error_message":"[Ble search] phone is cancel\n"})"},
        {"no reply", true, {}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:-1","data":"","error":-10003,"error_message":"No response"})"},
        {"state -1", true, {R"({"response_code":0,"state":-1})"}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0","data":"","error":-10003,"error_message":"[Ble search] no response, maybe BLE disconnect\n"})"},
        {"no second reply", true, {kAccepted}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0_NI:-1","data":"","error":-10004,"error_message":"Phone do not send ip to PC"})"},
        {"a second reply without an address", true, {kAccepted, R"({"response_code":0,"state":0,"ssid":"10.0.0.9"})"}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0_NI:0","data":"","error":-10004,"error_message":"[Ble search] phone do not send ip to PC\n"})"},
        {"a second reply with an empty address", true, {kAccepted, joined("")}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0_NI:0","data":"","error":-10004,"error_message":"[Ble search] phone do not send ip to PC\n"})"},
        {"garbage reply", true, {"garbage"}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0","data":"","error":-10000,"error_message":"[Ble search] parser phone data failed, catch error"})"},
        {"a value of the wrong JSON type", true, {R"({"response_code":0,"state":"0"})"}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:0","data":"","error":-10000,"error_message":"[Ble search] parser phone data failed, catch error"})"},
        {"no GATT service", false, {}, "",
         R"({"connection_steps":"_NF:0_BC:0_GS:-1","data":"","error":-10003,"error_message":"Bluetooth connect failed"})"},
        {"unknown id", true, {}, "feedface",
         R"({"connection_steps":"_NF:-1","data":"","error":-10002,"error_message":"Device not find"})"},
    };
    auto t = worker.bleConnectTimings();
    t.reply = 1s;
    worker.setBleConnectTimings(t);
    std::uint64_t address = kPhoneAddress;
    for (const auto& c : cases) {
        auto p = phoneAt(++address);
        if (c.offersService) p.offer(BleGattClient::kServiceProductClient);
        // Each case its own phone (the short form's id bytes make its id).
        Bytes section = shortForm(0x01, 2, bytesOf(demo::kPhoneName));
        section[5] = static_cast<std::uint8_t>(address & 0xFF);
        heard(p, section);
        char id[13];
        std::snprintf(id, sizeof id, "%02x2233445566", static_cast<unsigned>(address & 0xFF));
        auto reply = connectAsync(c.id.empty() ? std::string(id) : c.id, "kapo");
        if (!c.replies.empty()) {
            ASSERT_TRUE(p.gatt->waitForWrites(kWrite, 1, 20s)) << c.what;
            for (const auto& r : c.replies) ASSERT_TRUE(p.gatt->notify(kNotify, r)) << c.what;
        }
        EXPECT_EQ(reply.get(), nlohmann::json::parse(c.expected)) << c.what;
        EXPECT_TRUE(worker.m_isCanConnectDevice.load()) << c.what;
        EXPECT_EQ(world.tethering().state(), platform::TetheringState::On) << c.what;
    }

    // Bluetooth gone (the advertisement stopped): the attempt ends at its first checkpoint.
    ConnectStateFlags::getInstance().setBluetoothAvailable(false);
    auto p = phoneAt(0x77);
    p.offer(BleGattClient::kServiceProductClient);
    Bytes section = shortForm(0x01, 2, bytesOf(demo::kPhoneName));
    section[5] = 0x77;
    heard(p, section);
    EXPECT_EQ(connect("772233445566", "kapo"),
              nlohmann::json::parse(
                  R"({"connection_steps":"_NF:0","data":"","error":-10000,"error_message":"Bluetooth has been cut off"})"));
}

TEST_F(BleRoad, AHotspotTheAttemptOpenedIsClosedWhenItFails) {
    auto [p, reply] = attemptUnderWay();
    EXPECT_EQ(world.tethering().state(), platform::TetheringState::On);
    ASSERT_TRUE(p.gatt->notify(kNotify, R"({"response_code":1,"state":0})"));
    EXPECT_EQ(reply.get()["error"], -10004);
    EXPECT_EQ(world.tethering().state(), platform::TetheringState::Off);
    EXPECT_TRUE(logged("the attempt failed: close the hotspot it opened"));
}

TEST_F(BleRoad, ACancelEndsTheAttemptsWaitAtOnce) {
    // The attempt would wait a minute for the phone; the cancel's own wait is the service's.
    auto t = worker.bleConnectTimings();
    t.reply = 60s;
    worker.setBleConnectTimings(t);
    worker.setApiTimings({});
    world.tethering().setOn(true);
    auto [p, reply] = attemptUnderWay();
    const auto started = std::chrono::steady_clock::now();
    const auto cancel = replyJson(command("cancelConnect"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(cancel["error"], 0);
    // Far below the minute of the reply wait and the ten seconds the cancel waits at most.
    EXPECT_LT(took, 5s);
    // The cancel meets the attempt at its checkpoint after the write or inside the receive, which
    // then records a reply that did not come.
    const auto cancelled = reply.get();
    EXPECT_EQ(cancelled["error"], -10005);
    EXPECT_EQ(cancelled["error_message"], "CANCEL");
    const std::string steps = cancelled["connection_steps"];
    EXPECT_TRUE(steps == "_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0" || steps == "_NF:0_BC:0_GS:0_GC:0_AP:0_PC:0_TO:-1") << steps;
    // The phone was told.
    ASSERT_TRUE(p.gatt->waitForWrites(kCancel, 1, 10s));
    EXPECT_EQ(p.gatt->writes(kCancel).front(), R"({"action":0})");
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
}

TEST_F(BleRoad, OfTwoConnectsThatArriveTogetherExactlyOneRuns) {
    world.tethering().setOn(true);
    auto p = phone();
    p.offer(BleGattClient::kServiceProductClient);
    heard(p, shortForm(0x01, 2, bytesOf(demo::kPhoneName)));
    auto first = connectAsync("112233445566", "kapo");
    auto second = connectAsync("112233445566", "kapo");
    ASSERT_TRUE(p.gatt->waitForWrites(kWrite, 1, 20s));
    // The one refused answers while the other still waits for the phone.
    const auto refused = nlohmann::json::parse(
        R"({"connection_steps":"_CI:-1","error":-10014,"error_message":"PC_STATE_BUSY"})");
    ASSERT_TRUE(waitUntil([&] {
        return first.wait_for(0s) == std::future_status::ready || second.wait_for(0s) == std::future_status::ready;
    }));
    ASSERT_TRUE(p.gatt->notify(kNotify, kAccepted));
    ASSERT_TRUE(p.gatt->notify(kNotify, joined("192.168.137.20")));
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_TRUE((a == refused) != (b == refused)) << a.dump() << " / " << b.dump();
    EXPECT_EQ((a == refused ? b : a)["error"], 0);
    EXPECT_EQ(p.gatt->writes(kWrite).size(), 1u) << "one attempt reached the phone";
}

TEST_F(BleRoad, AMalformedConnectLeavesTheWorkerFree) {
    world.tethering().setOn(true);
    const std::vector<nlohmann::json> malformed = {
        {{"cmd", "connect"}, {"args", nlohmann::json::array({5})}},
        {{"cmd", "connect"}, {"args", nlohmann::json::array()}},
        {{"cmd", "connect"}},
        {{"cmd", "connect"}, {"args", "112233445566"}},
        {{"cmd", "connect"}, {"args", {"112233445566", 7}}},
    };
    for (const auto& request : malformed) {
        EXPECT_EQ(replyJson(post(request)), nlohmann::json::parse(
                                                R"({"connection_steps":"_CI:-1","error":-10000,"error_message":"args is error"})"))
            << request.dump();
        EXPECT_TRUE(worker.m_isCanConnectDevice.load()) << request.dump();
        EXPECT_FALSE(worker.isBleCounterRunning()) << "the watchdog's counter never started";
    }
    auto [p, reply] = attemptUnderWay({"112233445566", "unique-1"});
    ASSERT_TRUE(p.gatt->notify(kNotify, kAccepted));
    ASSERT_TRUE(p.gatt->notify(kNotify, joined("192.168.137.20")));
    EXPECT_EQ(reply.get()["error"], 0);
    // The two-argument form records the attempt's unique id for the group's usage events.
    EXPECT_EQ(WfdShare::getInstance()->getConnectUniqueId("112233445566"), "unique-1");
    EXPECT_EQ(WfdShare::getInstance()->getConnectType("112233445566"), "BLE");
}

TEST_F(BleRoad, ScanCommandsAndTheirFlag) {
    auto p = phone();
    heard(p, shortForm(0x01, 2, bytesOf(demo::kPhoneName)));
    // The product client's list, then the PC suite's (which this phone does not announce).
    const auto kapo = replyJson(post({{"cmd", "startScan"}, {"args", nlohmann::json::array()}, {"app", "kapo"}}));
    EXPECT_EQ(kapo["data"].size(), 1u) << kapo.dump();
    EXPECT_EQ(replyJson(post({{"cmd", "startScanTarnbox"}, {"args", nlohmann::json::array()}, {"app", "tarnbox"}})),
              nlohmann::json::parse(R"({"error":-10007,"error_message":"Tarnbox no device found"})"));
    EXPECT_EQ(air.watchersRunning(), 1) << "a restart, not a second watcher";
    // While a scan command runs, another scan answers at once and a stop stops nothing.
    worker.m_bleScanner->setScanningFlag(true);
    EXPECT_EQ(replyJson(command("startScan")), nlohmann::json::parse(R"({"error":0,"error_message":""})"));
    EXPECT_EQ(replyJson(command("stopScan")), nlohmann::json::parse(R"({"error":0,"error_message":""})"));
    EXPECT_EQ(air.watchersRunning(), 1);
    worker.m_bleScanner->setScanningFlag(false);
    // The stop ends the watcher and empties the list.
    EXPECT_EQ(replyJson(command("stopScan")), nlohmann::json::parse(R"({"error":0,"error_message":"ok"})"));
    EXPECT_EQ(air.watchersRunning(), 0);
    EXPECT_EQ(BleDevicesManager::getInstance()->size(), 0u);
    EXPECT_FALSE(p.advertise(shortForm(0x01, 2, bytesOf(demo::kPhoneName))));
}

TEST_F(BleRoad, ConnectWaitsForARunningStopOfTheGroupWithinBounds) {
    // A stop that ends soon: the connect goes on after it (here to an unknown phone).
    worker.setIsStoppingNetworkShare(true);
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        worker.setIsStoppingNetworkShare(false);
    });
    EXPECT_EQ(connect("feedface", "kapo"), nlohmann::json::parse(
                                               R"({"connection_steps":"_NF:-1","data":"","error":-10002,"error_message":"Device not find"})"));
    stopper.join();
    // A stop that does not end: the connect gives up after about six seconds and clears the byte.
    worker.setIsStoppingNetworkShare(true);
    EXPECT_EQ(connect("feedface", "kapo"),
              nlohmann::json::parse(R"({"connection_steps":"_CI:-1","error":-10016,"error_message":"PC_STOP_P2P_BUSY"})"));
    EXPECT_FALSE(worker.m_isStoppingNetworkShare.load());
    EXPECT_TRUE(worker.m_isCanConnectDevice.load());
}

TEST_F(BleRoad, TheNetworkShareIsNotStoppedDuringAnAttempt) {
    world.tethering().setOn(true);
    auto [p, reply] = attemptUnderWay();
    EXPECT_EQ(replyJson(command("stopNetworkShare", {"112233445566"})),
              nlohmann::json::parse(R"({"error":-10001,"error_message":"connecting other devices now"})"));
    EXPECT_EQ(world.tethering().state(), platform::TetheringState::On);
    ASSERT_TRUE(p.gatt->notify(kNotify, kAccepted));
    ASSERT_TRUE(p.gatt->notify(kNotify, joined("192.168.137.20")));
    EXPECT_EQ(reply.get()["error"], 0);
}
