/*
 * Posts JSON commands to the client command server and compares the framed answers, often byte for
 * byte, with the expected ones. A test first shapes the simulated PC through `world`, `worker` and
 * `systemInfo`, then sends a command, and then looks at the reply, the debug log, the database
 * record or the file system. QueryCommands covers facts about adapters, phones, the firewall and
 * the service itself; SendAppData builds on it for the command that moves the service's log files
 * below a folder the client names. The BLE registry and the loggers outlive a single test, so the
 * tests that change them put them back at the end.
 */
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include "AnotherAccount.h"
#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "ClientCommandServer.h"
#include "DemoPhones.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "RequiredSkip.h"
#include "Utils/LogMacros.h"
#include "platform/sessions.h"
#include "platform/sim_adapters.h"

using anotheraccount::postAs;
using clientcommands::framed;
using nlohmann::json;
using platform::AdapterInfo;
using platform::AdapterType;
using platform::RadioState;
using namespace std::chrono_literals;
namespace demo = platform::testing::demo;
namespace fs = std::filesystem;

namespace {

// Makes an adapter that is up and carries the given "a.b.c.d/n" addresses in their given order,
// ready to be handed to the simulated world.
AdapterInfo adapter(const std::string& name, const std::string& description, AdapterType type,
                    std::vector<std::string> ips) {
    AdapterInfo a;
    a.name = name;
    a.description = description;
    a.type = type;
    // The last byte is the length of the name: "wlan0" gives 5, while "eth0" and "usb0" both give
    // 4 and so share one MAC. A test that needs distinct MACs must pick names of different
    // lengths.
    a.mac = {0x10, 0x7B, 0x44, 0x01, 0x02, static_cast<std::uint8_t>(name.size())};
    for (const auto& text : ips) {
        platform::Ipv4Address ip;
        // EXPECT, not ASSERT, because gtest's ASSERT macros need a function returning void. A text
        // that does not parse marks the test as failed, but the loop still adds the address.
        EXPECT_TRUE(platform::parseIpv4(text, ip)) << text;
        a.ipv4.push_back(ip);
    }
    a.status = platform::AdapterStatus::Up;
    return a;
}

// The same address appears in three spellings: these bytes, the number 0xA4C3F0112233 given to the
// radio, and in replies as "a4c3f0112233" (`mac`) or "A4:C3:F0:11:22:33" (`rfcomm`). Change them
// together.
const std::vector<std::uint8_t> kBluetoothMac{0xA4, 0xC3, 0xF0, 0x11, 0x22, 0x33};
const std::string kWlanGuid = "{6f1e2a3b-0000-4000-8000-00000000a211}";

// The fixture starts with a PC that has no adapters or radios; a test that needs hardware calls
// scriptLaptop() before its first command.
struct QueryCommands : clientcommands::ClientCommandServer {
    // A laptop: Bluetooth LE radio on, a Bluetooth PAN adapter, an Ethernet adapter at the
    // hotspot-like address x.x.x.1, a USB Ethernet adapter, Wi-Fi connected to "Home" on channel 6.
    void scriptLaptop() {
        world.bluetooth().addAdapter({0xA4C3F0112233, true, true, true, true}, RadioState::On, 9);
        auto& adapters = world.adapters();
        // The order of these calls matters: `pc_ip` lists the addresses in the order the adapters
        // were added, here eth0, wlan0, usb0.
        adapters.addAdapter(adapter("eth0", "Demo Ethernet Connection (16)", AdapterType::Ethernet,
                                    {"192.168.1.1/24"}));
        adapters.addAdapter(adapter("wlan0", "Demo Wi-Fi 6E Adapter 160MHz", AdapterType::Wifi, {"192.168.3.25/24"}));
        adapters.addAdapter(adapter("usb0", "Demo USB GbE Controller", AdapterType::Ethernet, {"10.0.0.11/8"}));
        adapters.addAdapter(platform::sim::bluetoothPanAdapter(kBluetoothMac));
        world.wlan().addInterface({kWlanGuid, "Demo Wi-Fi 6E Adapter 160MHz", platform::WlanInterfaceState::Disconnected});
        // The interface has to be added under this GUID before it can connect. A failed ASSERT
        // leaves just this helper, so the calling test would go on without the device id set
        // below.
        ASSERT_TRUE(world.wlan().connect(kWlanGuid, {"Home", "Home"}, 6));
        // Comes back as `pc_device_id` in queryAdapter; without this call the reply holds an empty
        // text there.
        worker.setDeviceId("Pc1234");
    }
};

}  // namespace

TEST_F(QueryCommands, EveryCommandWithoutAWorkerGivesItsFailureReply) {
    // Starts the server with a null worker, so each command in the table has to answer without
    // one.
    startServer(nullptr);
    const std::string unknown = framed(R"({"error":-10000,"error_message":"UNKNOWN"})");
    const std::string notFound = framed(R"({"error":-10002,"error_message":"NOT_FOUND"})");
    // The outcomes fall into three groups: the plain queries answer NOT_FOUND, startPingCmd and
    // stopWifiDirect report success even without a worker, and the others answer UNKNOWN.
    const struct {
        const char* cmd;
        json args;
        std::string reply;
    } cases[] = {
        {"queryAll", json::array(), notFound},
        {"queryAdapter", json::array(), notFound},
        {"getSystemStatus", json::array(), notFound},
        {"startPingCmd", json::array(), framed(R"({"error":0,"error_message":"start ping command success"})")},
        {"queryServiceInfo", json::array(), unknown},
        {"getConnectionServiceBaseInfo", json::array(), unknown},
        {"historyPhoneChange", {"B1", "phone"}, unknown},
        {"sendAppData", {tp.stateDir().string()}, unknown},
        {"cancelConnect", json::array(), unknown},
        {"disconnect", json::array(), unknown},
        {"startWifiDirect", json::array(), unknown},
        {"stopWifiDirect", json::array(), framed(R"({"error":0,"error_message":"Stop Wifi Direct Success"})")},
        {"open", {"wifi"}, unknown},
        {"openWifi", json::array(), unknown},
        {"enable", {"ble"}, unknown},
        {"stopNetworkShare", json::array(), unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(command(c.cmd, c.args), c.reply) << c.cmd;
    // Nothing was opened, and the busy marks were left clear.
    EXPECT_TRUE(world.launcher().launched().empty());
    // With a worker in place the same openWifi gets error 2 instead of -10000, so the refusal
    // above did not block the later request. The trailing space in "UNKNOWN " is part of the
    // expected bytes.
    startServer(&worker);
    EXPECT_EQ(command("openWifi"), framed(R"({"error":2,"error_message":"UNKNOWN "})"));
}

TEST_F(QueryCommands, AdapterFactsOfALaptop) {
    // The whole reply is compared as text, so the key order counts too. nlohmann's default object
    // sorts its keys, which is why the expected fields stand in alphabetical order; a new field
    // must be put in its sorted place.
    scriptLaptop();
    // The hotspot is closed, so the PC's own x.x.x.1 address is left out; 10.0.0.11 stays.
    EXPECT_EQ(command("queryAdapter"),
              framed(R"({"data":{"ble":true,"ble_enable":true,"ble_model":"USB\\VID_8087&PID_0026&REV_0002",)"
                     R"("ble_version":"5.0","mac":"a4c3f0112233","pc_device_id":"Pc1234",)"
                     R"("pc_ip":["192.168.3.25","10.0.0.11"],"ssid":"Home","vpn":false,"wiredNet":true,)"
                     R"("wiredNet_enable":true,"wlan":true,"wlan_channel":6,"wlan_enable":true,)"
                     R"("wlan_model":"Demo Wi-Fi 6E Adapter 160MHz"},"error":0,"error_message":""})"));
    EXPECT_TRUE(logged(" Get wifi ssid: Home"));
    EXPECT_TRUE(logged("leave queryAdapter handler ..."));
}

TEST_F(QueryCommands, AdapterFactsWhileTheHotspotIsOpen) {
    scriptLaptop();
    world.tethering().setOn(true);
    // The PC's own x.x.x.1 address is listed while its hotspot is on.
    const json data = replyJson(command("queryAdapter"))["data"];
    // The address comes first because eth0 was the first adapter added, not because it belongs to
    // the hotspot.
    EXPECT_EQ(data["pc_ip"], json::array({"192.168.1.1", "192.168.3.25", "10.0.0.11"}));
}

TEST_F(QueryCommands, AdapterFactsFollowTheRadiosAndTheBuild) {
    scriptLaptop();
    world.bluetooth().setRadioState(RadioState::Off);
    world.wlan().setRadioOn(false);
    // An empty address list keeps eth0 present but without an address, which separates `wiredNet`
    // (an adapter exists) from `wiredNet_enable` (one has an address).
    world.adapters().setIpv4("eth0", {});
    // A build too old for BLE: the radio is not asked, the radio's model and version still are.
    systemInfo.setBuild(18361);
    // The build number is cached, so an earlier reading could otherwise hide the build set on the
    // line above.
    osko::Utils::resetWindowsBuildCacheForTest();
    const json reply = replyJson(command("queryAdapter"));
    // Indexing a const json that is not an object throws, so the shape is checked first to get a
    // plain test failure.
    ASSERT_TRUE(reply.is_object());
    const json& d = reply["data"];
    EXPECT_EQ(d["ble"], false);
    EXPECT_EQ(d["ble_enable"], false);
    EXPECT_EQ(d["ble_model"], "USB\\VID_8087&PID_0026&REV_0002");
    EXPECT_EQ(d["ble_version"], "5.0");
    // Switching the Wi-Fi radio off clears `wlan_enable` alone; the adapter itself still counts as
    // present.
    EXPECT_EQ(d["wlan"], true);
    EXPECT_EQ(d["wlan_enable"], false);
    EXPECT_EQ(d["wiredNet"], true);  // the Ethernet adapter is there, without an address
    EXPECT_EQ(d["wiredNet_enable"], true);  // the USB adapter has one
    // With usb0 gone the remaining wired adapter is eth0, which lost its address above: `wiredNet`
    // stays true and `wiredNet_enable` turns false.
    world.adapters().removeAdapter("usb0");
    const json again = replyJson(command("queryAdapter"));
    EXPECT_EQ(again["data"]["wiredNet"], true);
    EXPECT_EQ(again["data"]["wiredNet_enable"], false);
}

TEST_F(QueryCommands, AdapterFactsOfAPcWithoutRadios) {
    // scriptLaptop() is not called. The reply still carries every field, with false, 0, an empty
    // text or an empty list as its value, and reports no error.
    EXPECT_EQ(command("queryAdapter"),
              framed(R"({"data":{"ble":false,"ble_enable":false,"ble_model":"","ble_version":"","mac":"",)"
                     R"("pc_device_id":"","pc_ip":[],"ssid":"","vpn":false,"wiredNet":false,"wiredNet_enable":false,)"
                     R"("wlan":false,"wlan_channel":0,"wlan_enable":false,"wlan_model":""},"error":0,"error_message":""})"));
}

TEST_F(QueryCommands, DeviceListOfTheRequestsOwnClientKind) {
    const std::string empty = framed(R"({"data":[],"error":0,"error_message":""})");
    // A missing or non-text `app` is accepted, while an unknown text is a parameter error. "KAPO"
    // being refused where "kapo" is taken shows that the comparison minds upper and lower case.
    const struct {
        json app;
        std::string reply;
    } cases[] = {
        {nullptr, empty},
        {"kapo", empty},
        {"tarnbox", empty},
        {42, empty},  // not a text: no client kind
        {"KAPO", framed(R"({"error":-10000,"error_message":"Parameter error"})")},
        {"oskoshare", framed(R"({"error":-10000,"error_message":"Parameter error"})")},
    };
    for (const auto& c : cases) {
        json request = {{"event", "queryAll"}};
        // A null in the table means that the request carries no `app` key at all, which is a
        // different request from one with `"app": null`.
        if (!c.app.is_null()) request["app"] = c.app;
        EXPECT_EQ(post(request), c.reply) << c.app;
    }
    EXPECT_TRUE(logged("leave queryAll handler ..."));
}

TEST_F(QueryCommands, DeviceListComesFromTheBleRegistry) {
    auto* registry = BleDevicesManager::getInstance();
    // The registry is a singleton, so devices left by an earlier test would show up in the replies
    // compared below.
    registry->clearAllDevices();
    // `appType` decides who sees a phone: the device with 1 is listed for "tarnbox", the one with
    // 2 for "kapo". Each reply must hold its own phone and not the other.
    osko::bledevice suitePhone;  // long form: announces the PC suite
    suitePhone.id = "0a0b0c0d";
    suitePhone.deviceName = "Demo Phone 2";
    suitePhone.version = 0x81;
    suitePhone.appType = 1;
    osko::bledevice clientPhone;  // short form: announces the product client
    clientPhone.id = "112233445566";
    clientPhone.deviceName = demo::kPhoneName;
    clientPhone.appType = 2;
    osko::bledevice brokenName = clientPhone;  // a name cut inside a character
    brokenName.id = "aabbccddeeff";
    // 0xE4 opens a three-byte UTF-8 character, but the name ends there. nlohmann's dump() throws
    // on such text by default, so one bad name could cost the whole list; the service is expected
    // to drop this device alone and log its id.
    brokenName.deviceName = "ab\xE4";
    for (const auto& d : {suitePhone, clientPhone, brokenName}) registry->addDevice(d.id, d);

    json kapo = json::parse(clientPhone.toJson().dump());
    // Sets the expected name from the constant, so the check does not lean on what toJson() makes
    // of it.
    kapo["name"] = demo::kPhoneName;
    const std::string kapoReply = json{{"data", json::array({kapo})}, {"error", 0}, {"error_message", ""}}.dump();
    const std::string tarnboxReply =
        json{{"data", json::array({suitePhone.toJson()})}, {"error", 0}, {"error_message", ""}}.dump();
    // brokenName is a copy of clientPhone with the same `appType`, so it belongs to this list and
    // its absence is due to the name.
    EXPECT_EQ(post({{"event", "queryAll"}, {"app", "kapo"}}), framed(kapoReply));
    EXPECT_EQ(post({{"event", "queryAll"}, {"app", "tarnbox"}}), framed(tarnboxReply));
    EXPECT_TRUE(logged("BLE device aabbccddeeff left out of the list"));
    // Leaves the shared registry empty for the tests that follow.
    registry->clearAllDevices();
}

TEST_F(QueryCommands, SystemStatus) {
    // Builds the full reply around the one value that changes; the other fields must stay the same
    // in all three steps.
    const auto status = [](bool firewall) {
        return framed(std::string(R"({"data":{"firewall":)") + (firewall ? "true" : "false") +
                      R"(,"hotspot_fre":"","hotspot_share":"","projection_com":false},"error":0,"error_message":""})");
    };
    EXPECT_EQ(command("getSystemStatus"), status(true));
    world.firewall().setCurrentProfile(platform::FirewallProfile::Public);
    // The profile is made current first and then switched off, so the answer has to follow the
    // current profile.
    world.firewall().setEnabled(platform::FirewallProfile::Public, false);
    EXPECT_EQ(command("getSystemStatus"), status(false));
    world.firewall().setEnabled(platform::FirewallProfile::Public, true);
    // The firewall is enabled again before the failure is set, so the false below comes from the
    // failed reading: a state that cannot be read is reported as off, and the command still
    // succeeds.
    world.firewall().setFailure(platform::kErrorUnexpected);
    EXPECT_EQ(command("getSystemStatus"), status(false));
    EXPECT_TRUE(logged("leave getSystemStatus handler ..."));
}

TEST_F(QueryCommands, SystemStatusReportsTheHotspotBandReadAtStartUp) {
    systemInfo.setBuild(22631);
    world.tethering().setConfiguration({"Home", "home-pass", platform::TetheringBand::TwoPointFourGigahertz});
    // Reads the configured band into ApShare, from where the reply takes it. It has to run after
    // setConfiguration(), or the band set above would not be the one read.
    ASSERT_TRUE(ApShare::getInstance()->getUserApConfig());
    EXPECT_EQ(command("getSystemStatus"),
              framed(R"({"data":{"firewall":true,"hotspot_fre":"2.4GHz","hotspot_share":"","projection_com":false},)"
                     R"("error":0,"error_message":""})"));
}

TEST_F(QueryCommands, PingAndBaseInfo) {
    // The same text as the reply without a worker, so the answer does not depend on having one.
    EXPECT_EQ(command("startPingCmd"), framed(R"({"error":0,"error_message":"start ping command success"})"));
    // The full host name, although it is longer than five bytes.
    EXPECT_EQ(command("getConnectionServiceBaseInfo"),
              framed(R"({"data":{"hostname":"DESKTOP-7Q2LMRT4"},"error":0,"error_message":"baseInfo success"})"));
}

TEST_F(QueryCommands, ServiceInfoKeepsItsPinSecret) {
    scriptLaptop();
    const std::string first = command("queryServiceInfo");
    // Read after the first request because that request makes the pin; the expected reply is then
    // built from this random value.
    const std::string pin = worker.m_pin;
    // regex_match must cover the whole text, so this also fixes the length at exactly eight
    // characters.
    ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9A-Za-z]{8}"))) << pin;
    const json expected = {{"data",
                            {{"ble", true},
                             {"ble_enable", true},
                             {"bluetooth", 1},
                             {"pcid", osko::Utils::getDevice_idAsHex()},
                             {"pin", pin},
                             {"rfcomm", "A4:C3:F0:11:22:33"},
                             {"win_bulidNum", 19045},
                             {"win_major", 10},
                             {"wlan", true},
                             {"wlan_enable", true}}},
                           {"error", 0},
                           {"error_message", ""}};
    EXPECT_EQ(first, framed(expected.dump()));
    EXPECT_EQ(command("queryServiceInfo"), first);  // the same pin for the life of the process
    // The log tells that a pin was made but shows asterisks in its place.
    EXPECT_TRUE(logged(" gen pin ******** "));
    // Goes through every line logged so far, as the pin could also slip out in a line other than
    // the masked one, for example with the logged reply.
    for (const auto& line : tp.debugOutput().lines()) EXPECT_EQ(line.find(pin), std::string::npos) << line;
}

TEST_F(QueryCommands, ServiceInfoWithoutABluetoothAddressMakesThePinButHidesIt) {
    const json first = replyJson(command("queryServiceInfo"));
    EXPECT_EQ(first["data"]["rfcomm"], "");
    EXPECT_EQ(first["data"]["pin"], "");
    EXPECT_EQ(first["data"]["bluetooth"], 0);
    // The worker already holds a pin although the reply showed an empty one. It is kept here to
    // prove that the later reply shows this pin and not a new one.
    const std::string pin = worker.m_pin;
    ASSERT_EQ(pin.size(), 8u);
    // Adding the PAN adapter gives the PC a Bluetooth address, the one change between the two
    // requests.
    world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBluetoothMac));
    const json reply = replyJson(command("queryServiceInfo"));
    EXPECT_EQ(reply["data"]["pin"], pin);
    EXPECT_EQ(reply["data"]["rfcomm"], "A4:C3:F0:11:22:33");
}

TEST_F(QueryCommands, ServiceInfoFailuresAndItsBusyMark) {
    // The injected failure is raised as an exception in the Bluetooth query; the command must turn
    // it into an UNKNOWN reply and log the code with its message.
    world.bluetooth().setFailure(platform::sim::SimBluetooth::Operation::GetDefaultAdapter, platform::kErrorUnexpected);
    EXPECT_EQ(command("queryServiceInfo"), framed(R"({"error":-10000,"error_message":"UNKNOWN"})"));
    EXPECT_TRUE(logged("hresult_error 0x8000ffff message simulated failure"));
    // Zero clears the failure. The success at the end also shows that the failed request did not
    // leave the command marked as busy.
    world.bluetooth().setFailure(platform::sim::SimBluetooth::Operation::GetDefaultAdapter, 0);

    // A second request while the first waits for the Bluetooth adapter is turned away.
    bluetooth->hold();
    // command() waits for its reply, so the request that is held needs a thread of its own.
    auto firstReply = std::async(std::launch::async, [this] { return command("queryServiceInfo"); });
    // Waits until the first request has really reached the adapter. Without this the second could
    // arrive first and the busy reply would depend on timing.
    ASSERT_TRUE(bluetooth->waitForHeldQuery());
    EXPECT_EQ(command("queryServiceInfo"), framed(R"({"error":-10001,"error_message":"STATE_BUSY"})"));
    bluetooth->release();
    // get() must come after release(), since the first request cannot finish while its query is
    // held.
    EXPECT_NE(firstReply.get().find(R"("error":0,"error_message":"")"), std::string::npos);
}

TEST_F(QueryCommands, HistoryPhoneChange) {
    const std::string success = framed(R"({"error":0,"error_message":"historyPhoneChange success"})");
    EXPECT_EQ(command("historyPhoneChange", {"B1:phone", "phone"}), success);
    EXPECT_EQ(command("historyPhoneChange", {"B2:pad", "pad"}), success);
    EXPECT_EQ(command("historyPhoneChange", {"B3:watch", "watch"}), success);  // stores nothing
    // Phone and pad have separate fields, so the pad's change must leave the phone's id alone. The
    // "watch" call is answered with success but changes neither.
    auto record = DatabaseContent::getInstance()->snapshot();
    EXPECT_EQ(record.historyPhoneId, "B1:phone");
    EXPECT_EQ(record.historyPadId, "B2:pad");

    const std::string unknown = framed(R"({"error":-10000,"error_message":"UNKNOWN"})");
    // Exactly two arguments are needed: one, three and a null list are all refused with the same
    // reply.
    for (const json& args : {json::array({"B4"}), json::array({"B4", "phone", "x"}), json()}) {
        EXPECT_EQ(post({{"cmd", "historyPhoneChange"}, {"args", args}}), unknown) << args;
    }
    EXPECT_TRUE(logged("historyPhoneChange param error!"));
    // A number where a text belongs ends the request without a reply.
    EXPECT_FALSE(exchange({{"cmd", "historyPhoneChange"}, {"args", {7, "phone"}}}).answered);
    // Neither the refused requests nor the unanswered one has touched the record; the id from the
    // first call still stands.
    EXPECT_EQ(DatabaseContent::getInstance()->snapshot().historyPhoneId, "B1:phone");
}

// Adds three empty folders for clients to name. They are members, so they are removed after
// TearDown() has run, when the loggers no longer have files open in them.
struct SendAppData : QueryCommands {
    platform::testing::TempDir first;
    platform::testing::TempDir second;
    platform::testing::TempDir third;

    void TearDown() override {
        // The service's logs go back to their own folder before the test's folders go.
        osko::Utils::initLogger("");
        osko::Utils::initBleLogger("");
        QueryCommands::TearDown();
    }
    // Tells whether both the main and the BLE log file exist below the folder; one of the two is
    // not enough.
    static bool holdsLogs(const fs::path& base) {
        const fs::path folder = base / "tarnbox" / "log" / "conn_service_log";
        bool main = false, ble = false;
        std::error_code ec;
        // With `ec` a missing folder gives an empty loop and so false, where the form without it
        // would throw.
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            // rfind with position 0 tests for a prefix. "ConnServiceBle_x" does not start with
            // "ConnService_" because of the underscore, so a BLE file cannot pass for the main
            // one.
            main = main || name.rfind("ConnService_", 0) == 0;
            ble = ble || name.rfind("ConnServiceBle_", 0) == 0;
        }
        return main && ble;
    }
};

TEST_F(SendAppData, LogsMoveUnderTheClientsFolder) {
    const std::string success = framed(R"({"error":0,"error_message":"recv sendAppData path success"})");
    // An empty list and a request without `args` are both answered with success although they name
    // no folder.
    EXPECT_EQ(command("sendAppData", json::array()), success);
    EXPECT_EQ(post({{"cmd", "sendAppData"}}), success);
    EXPECT_EQ(command("sendAppData", {first.path().string()}), success);
    EXPECT_TRUE(holdsLogs(first.path()));
    EXPECT_TRUE(logged("recv AppData path is: " + first.path().string()));
}

TEST_F(SendAppData, AnEmptyPathEndsTheList) {
    EXPECT_EQ(command("sendAppData", {first.path().string(), nullptr, second.path().string()}),
              framed(R"({"error":0,"error_message":"appdata is NULL"})"));
    // The list is worked through in order: the folder before the null already has its logs, the
    // one after it is never reached, and the reply still carries error 0.
    EXPECT_TRUE(holdsLogs(first.path()));
    EXPECT_FALSE(fs::exists(second.path() / "tarnbox"));
    EXPECT_EQ(command("sendAppData", {""}), framed(R"({"error":0,"error_message":"appdata is NULL"})"));
}

TEST_F(SendAppData, OnlyExistingAbsoluteFoldersAreTaken) {
    const std::string refused = framed(R"({"error":-10000,"error_message":"UNKNOWN"})");
    fs::create_directories(first.path() / "a");
    // The second path leads to the existing folder `a` and is refused just for the ".." in it. The
    // last is a Windows path, which is not absolute on this platform.
    for (const std::string& path : {std::string("relative/logs"), (first.path() / "a" / ".." / "a").string(),
                                    (first.path() / "missing").string(), std::string(R"(C:\Users\me\AppData)")}) {
        EXPECT_EQ(command("sendAppData", {path}), refused) << path;
    }
    EXPECT_FALSE(fs::exists(first.path() / "a" / "tarnbox"));
    EXPECT_FALSE(fs::exists(first.path() / "tarnbox"));
    // The folders before a refused one are taken, those after it are not.
    EXPECT_EQ(command("sendAppData", {first.path().string(), "relative", second.path().string()}), refused);
    // A refusal does not undo earlier steps: the reply reports an error for the whole request, yet
    // the logs now lie in the first folder.
    EXPECT_TRUE(holdsLogs(first.path()));
    EXPECT_FALSE(fs::exists(second.path() / "tarnbox"));
    // A number where a path belongs ends the request without a reply.
    EXPECT_FALSE(exchange({{"cmd", "sendAppData"}, {"args", {5}}}).answered);
}

TEST_F(SendAppData, APlantedLinkBelowTheFolderIsNotFollowed) {
    const std::string success = framed(R"({"error":0,"error_message":"recv sendAppData path success"})");
    // Today's files are links to a file of somebody else's.
    const fs::path victim = second.path() / "victim";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before anything links to it.
    std::ofstream(victim) << "untouched";
    const fs::path mainLog = platform::testing::todaysServiceLog(first.path(), "ConnService_");
    fs::create_directories(mainLog.parent_path());
    fs::create_symlink(victim, mainLog);
    fs::create_symlink(victim, platform::testing::todaysServiceLog(first.path(), "ConnServiceBle_"));
    // The folder itself is acceptable, so the reply is success; the links lie further down and
    // concern just the opening of the files.
    EXPECT_EQ(command("sendAppData", {first.path().string()}), success);
    OSKO_LOG(2, "a line after the move");
    OSKO_BLE_LOG(2, "a BLE line after the move");
    // Asks the registered loggers to flush, because an unchanged file would prove little while the
    // lines still sat in a buffer.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    EXPECT_EQ(platform::testing::readFile(victim), "untouched");
    // The link must also still be there: the service neither writes through it nor replaces it.
    EXPECT_TRUE(fs::is_symlink(mainLog));

    // A link in place of a folder on the way is not entered either.
    fs::create_directories(second.path() / "elsewhere");
    // Here the link stands one level higher, at `tarnbox`. Following it would create the log
    // folders inside `elsewhere`, which the last check would see.
    fs::create_symlink(second.path() / "elsewhere", third.path() / "tarnbox");
    EXPECT_EQ(command("sendAppData", {third.path().string()}), success);
    OSKO_LOG(2, "another line after the move");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    EXPECT_TRUE(fs::is_empty(second.path() / "elsewhere"));
}

TEST_F(SendAppData, NewLogFilesAreTheUsersOnly) {
    EXPECT_EQ(command("sendAppData", {first.path().string()}),
              framed(R"({"error":0,"error_message":"recv sendAppData path success"})"));
    const fs::path mainLog = platform::testing::todaysServiceLog(first.path(), "ConnService_");
    ASSERT_TRUE(fs::exists(mainLog));
    // Compares the complete mode, 0600 for the file and 0700 for its folder. The mask drops the
    // set-id and sticky bits, which are not part of this check.
    EXPECT_EQ(fs::status(mainLog).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(mainLog.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SendAppData, OnlyAFolderOfTheCallersOwnThatNoOtherAccountCanWriteIsTaken) {
    // Changing a folder's owner and connecting as another account both need root, so the test is
    // skipped for other users.
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's folder and caller");
    platform::RunAs nobody;
    ASSERT_TRUE(platform::lookupAccount("nobody", nobody));
    // Makes nobody the account behind the configured user name, so that requests from nobody come
    // from the PC's own user.
    world.sessions().setMachineAccount(tp.platform().settings.userName, "nobody");  // the user at the console
    const std::string refused = framed(R"({"error":-10000,"error_message":"UNKNOWN"})");
    const std::string success = framed(R"({"error":0,"error_message":"recv sendAppData path success"})");
    auto asNobody = [&](const fs::path& folder) {
        const std::string body = json{{"cmd", "sendAppData"}, {"args", {folder.string()}}}.dump();
        // Sends the request under nobody's uid and gid. What comes back is the raw HTTP response,
        // so the checks search it for the framed reply and do not compare it whole.
        return postAs(nobody.uid, nobody.gid, port, localhttp::httpRequest("POST", body, {}));
    };
    // A folder of another user, named by a root caller: refused, nothing made in it.
    ASSERT_EQ(::chown(first.path().c_str(), nobody.uid, nobody.gid), 0);
    EXPECT_EQ(command("sendAppData", {first.path().string()}), refused);
    EXPECT_FALSE(fs::exists(first.path() / "tarnbox"));
    EXPECT_TRUE(logged("AppData path " + first.path().string() + " refused: not an existing absolute folder of the caller"));
    // The log names both sides, the folder's owner and the caller (uid 0), so the cause can be
    // read without looking at the folder.
    EXPECT_TRUE(logged(first.path().string() + ": it belongs to uid " + std::to_string(nobody.uid) + ", not to uid 0)"));

    // The same folder named by its own user: taken, and what the service makes there is theirs.
    const std::string taken = asNobody(first.path());
    EXPECT_NE(taken.find(success), std::string::npos) << taken;
    const fs::path mainLog = platform::testing::todaysServiceLog(first.path(), "ConnService_");
    ASSERT_TRUE(fs::exists(mainLog));
    struct stat st {};
    ASSERT_EQ(::stat(mainLog.c_str(), &st), 0);
    // The service runs as root here, so files it made without handing them over would belong to
    // uid 0.
    EXPECT_EQ(st.st_uid, nobody.uid);
    ASSERT_EQ(::stat(mainLog.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);

    // Folders that are not the user's alone to hand over: the service would write where another
    // account reads, or fill a file system of the system's.
    auto nobodysFolder = [&](const fs::path& path, fs::perms perms) {
        fs::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), nobody.uid, nobody.gid), 0);
        // Sets the mode explicitly, so the umask of the test run has no influence on what a case
        // checks.
        fs::permissions(path, perms);
        return path;
    };
    const fs::perms open = fs::perms::all;
    const fs::perms own = platform::testing::kOpen;
    fs::permissions(third.path(), own);
    const fs::path strangers = third.path() / "strangers";
    fs::create_directories(strangers);
    // chown takes plain numbers, so no account with this id has to exist. The user's folder
    // created below this one has the right owner but a parent of somebody else's.
    ASSERT_EQ(::chown(strangers.c_str(), 65533, 65533), 0);
    fs::permissions(strangers, own);
    const fs::path shared = nobodysFolder(third.path() / "shared", own);
    // The helper gave the folder to nobody; it is handed back to root so that its being writable
    // by all is what counts against it.
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    // Without the sticky bit any account can rename or remove entries here, so a folder inside
    // could be exchanged even though its own mode is strict.
    fs::permissions(shared, open);  // writable by all, not sticky
    // The folders are made while the table is filled, before the first request goes out. In the
    // first case a comma expression sets the mode and then yields the path.
    const struct {
        const char* what;
        fs::path folder;
    } cases[] = {
        {"root's folder", (fs::permissions(second.path(), own), second.path())},
        {"the root folder", "/"},
        {"a shared folder of all accounts", fs::temp_directory_path()},
        {"the user's folder that all can write", nobodysFolder(third.path() / "open", open)},
        // nogroup is no private group: other system accounts have it as theirs too.
        {"the user's folder that its group can write",
         nobodysFolder(third.path() / "group", own | fs::perms::group_write)},
        {"the user's folder in another account's folder", nobodysFolder(strangers / "mine", own)},
        {"the user's folder in a folder that all can write", nobodysFolder(shared / "mine", own)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = asNobody(c.folder);
        EXPECT_NE(reply.find(refused), std::string::npos) << reply;
        // For the root folder and the temporary folder this looks for `tarnbox` directly inside
        // them, so none may exist there before the test.
        EXPECT_FALSE(fs::exists(c.folder / "tarnbox"));
    }
    // A link to the user's own folder names that folder.
    fs::create_symlink(first.path(), third.path() / "link");
    // Root made the link, but the folder it leads to belongs to nobody, and that is what decides.
    EXPECT_NE(asNobody(third.path() / "link").find(success), std::string::npos);
}

// A folder made under umask 002 (0775) whose group is its owner's private group is the owner's
// alone and is taken; one whose group others share is refused, and the log says which folder
// and why.
TEST_F(SendAppData, AFolderOfTheCallersPrivateGroupIsTaken) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a folder of root's private group and of a shared group");
    // The mode is set directly and used for both folders below, so the group is what separates the
    // one taken from the one refused.
    const fs::perms umask002 = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                               fs::perms::others_exec;
    const fs::path own = first.path() / "AppData";
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), 0, 0), 0);
    fs::permissions(own, umask002);
    EXPECT_EQ(command("sendAppData", {own.string()}),
              framed(R"({"error":0,"error_message":"recv sendAppData path success"})"));
    EXPECT_TRUE(holdsLogs(own));

    const fs::path sharedGroup = second.path() / "AppData";
    fs::create_directories(sharedGroup);
    // The owner stays uid 0, the caller; the changed gid is the reason for the refusal that the
    // log has to name.
    ASSERT_EQ(::chown(sharedGroup.c_str(), 0, 65534), 0);
    fs::permissions(sharedGroup, umask002);
    EXPECT_EQ(command("sendAppData", {sharedGroup.string()}), framed(R"({"error":-10000,"error_message":"UNKNOWN"})"));
    EXPECT_FALSE(fs::exists(sharedGroup / "tarnbox"));
    EXPECT_TRUE(logged("AppData path " + sharedGroup.string() + " refused"));
    EXPECT_TRUE(logged(sharedGroup.string() + ": its group (gid 65534) can write it and is not the private group of "
                                              "its owner (uid 0))"));
}

TEST_F(SendAppData, AFileOfAnotherAccountInPlaceOfTheLogIsReplacedNotAppendedTo) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "another account's file");
    const fs::path mainLog = platform::testing::todaysServiceLog(first.path(), "ConnService_");
    // The file has to be in place before the command runs, so the log folders are made here and
    // not by the service.
    fs::create_directories(mainLog.parent_path());
    std::ofstream(mainLog) << "planted\n";
    ASSERT_EQ(::chown(mainLog.c_str(), 65533, 65533), 0);
    // Others may read the planted file. If the service went on using it, both its owner and this
    // mode would remain, which the checks on owner and mode below would show.
    fs::permissions(mainLog, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_EQ(command("sendAppData", {first.path().string()}),
              framed(R"({"error":0,"error_message":"recv sendAppData path success"})"));
    OSKO_LOG(2, "a line after the move");
    // The logger writes on a thread of its own.
    EXPECT_TRUE(platform::testing::waitUntil(
        [&] { return platform::testing::readFile(mainLog).find("a line after the move") != std::string::npos; }, 30s));
    struct stat st {};
    ASSERT_EQ(::stat(mainLog.c_str(), &st), 0);
    // The new line has been seen in the file by now, so owner, mode and content are those of the
    // file the logger really writes to.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(platform::testing::readFile(mainLog).find("planted"), std::string::npos);
}

TEST_F(SendAppData, AFolderOfItsPathSwappedForALinkOnceTakenIsNotFollowed) {
    // The user's folder is taken, then a folder of its path becomes a link to a folder of root's.
    const fs::path mine = first.path() / "mine";
    fs::create_directories(mine);
    EXPECT_EQ(command("sendAppData", {mine.string()}),
              framed(R"({"error":0,"error_message":"recv sendAppData path success"})"));
    ASSERT_TRUE(holdsLogs(mine));
    // The folder is renamed, not deleted, so its logs live on under the new name while the old
    // path is free for the link.
    fs::rename(mine, first.path() / "was-mine");
    fs::create_symlink(second.path(), mine);
    // Opens the logs again straight through the logger, without the folder check that the command
    // makes. The path is the text accepted before, so the opening itself has to notice that `mine`
    // is now a link.
    osko::Utils::initLogger(mine.string());
    OSKO_LOG(2, "a line after the swap");
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    // This folder was empty from the start, so a single entry in it would mean that the link was
    // followed.
    EXPECT_TRUE(fs::is_empty(second.path()));
}
