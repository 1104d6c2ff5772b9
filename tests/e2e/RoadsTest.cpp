// The built harboService on each road, with phones of the simulated world file: a BLE phone the
// product client scans and connects, a classic phone whose consent the real LinkGlance gives (its
// allowed list), and a LAN phone in a network namespace of the test's own. The stand-in PC
// clients are fake servers and a stand-in program; the phones' report tells what they received.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "DbusTestBus.h"
#include "DemoPhones.h"
#include "FakeConnectionCenter.h"
#include "LocalHttpSupport.h"
#include "NetNamespaceSupport.h"
#include "ServiceRun.h"
#include "TestPlatform.h"
#include "WifiMocks.h"

using nlohmann::json;
using namespace platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace e2e;

TEST(Roads, ABlePhoneIsScannedAndConnectedOverTheHotspot) {
    ServiceRun run;
    json world = kPcRadios;
    world["phones"] = {{{"name", demo::kBlePhone},
                        {"ble",
                         {{"address", "A1:B2:C3:D4:E5:F6"},
                          {"advertisement", demo::kBleAdvertisement},
                          {"everyMs", 200},
                          {"ip", "192.168.137.20"}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    ASSERT_TRUE(run.hotspotNamed()) << run.log();

    json scan;
    ASSERT_TRUE(waitUntil([&] {
        scan = run.call({{"cmd", "startScan"}, {"args", json::array()}, {"app", "kapo"}});
        return scan["data"].is_array() && scan["data"].size() == 1;
    }, 60s)) << scan.dump();
    EXPECT_EQ(scan["data"][0]["id"], "112233445566");
    EXPECT_EQ(scan["data"][0]["deviceName"], demo::kPhoneName);

    const json reply = run.call({{"cmd", "connect"}, {"args", {"112233445566"}}, {"app", "kapo"}});
    EXPECT_EQ(reply["error"], 0) << reply.dump();
    EXPECT_EQ(reply["data"], "192.168.137.20");
    // The phone was handed the PC's hotspot (its passphrase never reaches the report).
    const auto got = run.received(demo::kBlePhone);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0]["what"], "network");
    const json network = json::parse(got[0]["value"].get<std::string>());
    EXPECT_EQ(network["connect_mode"], "ap");
    EXPECT_EQ(network["psk"], "***");
    EXPECT_EQ(network["ssid"].get<std::string>().rfind("osko_", 0), 0u) << network.dump();
    // Its passphrase is this install's own, kept in the state folder for the service's account
    // alone; it reaches neither the report nor the log nor the console.
    const fs::path kept = run.state() / "private" / "hotspot-passphrase";
    std::string passphrase = readFile(kept);
    if (!passphrase.empty() && passphrase.back() == '\n') passphrase.pop_back();
    ASSERT_EQ(passphrase.size(), 16u) << passphrase;
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const std::string& text : {readFile(run.report()), run.log(), run.err()}) {
        EXPECT_EQ(text.find(passphrase), std::string::npos);
    }
    run.stopsCleanly();
}

TEST(Roads, AClassicPhoneIsAllowedThroughLinkGlanceAndHandedToTheProductClient) {
    ServiceRun run;
    // The product client: the real LinkGlance and a stand-in kapo.exe that writes down its
    // arguments (it sees the emulated machine's settings, as every program started for the user).
    const fs::path kapoDir = run.state() / "Program Files" / "kapo";
    fs::create_directories(kapoDir);
    fs::copy_file(LINK_GLANCE_PATH, kapoDir / "LinkGlance.exe");
    {
        std::ofstream script(kapoDir / "kapo.exe");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HARBO_STATE_DIR/kapo.args.new\"\n"
                  "mv \"$HARBO_STATE_DIR/kapo.args.new\" \"$HARBO_STATE_DIR/kapo.args\"\n";
    }
    fs::permissions(kapoDir / "kapo.exe", fs::perms::owner_all);
    ASSERT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\kapo", "/v", "InstPath", "/d", kapoDir.string(), "/reg:32", "/f"}), 0);
    // The user allowed this phone before: LinkGlance answers from its list.
    const fs::path allow = run.state() / "users" / currentAccountName() / "AppData" / "Roaming" / "LinkGlance";
    fs::create_directories(allow);
    std::ofstream(allow / "allow_devices", std::ios::binary) << "A100\r\n";

    json world = kPcRadios;
    world["phones"] = {{{"name", demo::kClassicPhone},
                        {"classic",
                         {{"address", "A1:00:00:00:00:01"}, {"opensAfterMs", 0}, {"appsource", 3}, {"ip", "192.168.137.30"}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();

    // LinkGlance's answer reaches the service, and the product client is started with the phone.
    ASSERT_TRUE(waitUntil([&] { return run.log().find("enter QtAgree handler") != std::string::npos; }, 90s))
        << run.log();
    std::vector<std::string> argv;
    ASSERT_TRUE(waitUntil([&] { return fs::exists(run.state() / "kapo.args"); }, 60s));
    {
        std::istringstream in(readFile(run.state() / "kapo.args"));
        for (std::string line; std::getline(in, line);) argv.push_back(line);
    }
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--h=192.168.137.30"), argv.end()) << readFile(run.state() / "kapo.args");
    std::string seq = "0";
    for (const auto& a : argv) {
        if (a.rfind("--seq=", 0) == 0) seq = a.substr(6);
    }
    // The client reports the phone connected, as the product client does.
    EXPECT_EQ(run.call({{"event", "reportNFCConnectResult"}, {"args", {0, std::stoi(seq)}}})["error"], 0);
    std::vector<json> got;
    ASSERT_TRUE(waitUntil([&] {
        got = run.received(demo::kClassicPhone);
        return !got.empty() && got.back()["what"] == "closed";
    }, 60s)) << readFile(run.report());
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[1]["what"], "frame 1");
    EXPECT_EQ(got[2]["what"], "frame 2");
    const json network = json::parse(got[2]["value"].get<std::string>());
    EXPECT_EQ(network["connect_mode"], "ap");
    EXPECT_EQ(network["psk"], "***");
    EXPECT_EQ(got[3]["what"], "frame 0") << "the PC lets the phone go once the client has it";
    // The PC suite was asked whether the PC may take a connection.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& s : run.suite.peer.seen()) {
            if (s.uri.rfind("/isConnectBusy", 0) == 0) return true;
        }
        return false;
    }));
    run.stopsCleanly();
}

// A desktop whose display the prompt cannot reach (no display named, Qt left to choose): the prompt
// shows nothing and refuses at once, the service says why in one line of its log and the phone is
// refused, as if the user had refused it.
TEST(Roads, APromptThatReachesNoDisplayRefusesTheClassicPhoneAndTheLogSaysWhy) {
    ServiceRun run;
    for (const char* unset : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) run.env()[unset] = "";
    const fs::path kapoDir = run.state() / "Program Files" / "kapo";
    fs::create_directories(kapoDir);
    fs::copy_file(LINK_GLANCE_PATH, kapoDir / "LinkGlance.exe");
    std::ofstream(kapoDir / "kapo.exe") << "#!/bin/sh\ntouch \"$HARBO_STATE_DIR/kapo.started\"\n";
    fs::permissions(kapoDir / "kapo.exe", fs::perms::owner_all);
    ASSERT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\kapo", "/v", "InstPath", "/d", kapoDir.string(), "/reg:32", "/f"}), 0);
    json world = kPcRadios;
    world["phones"] = {{{"name", demo::kClassicPhone},
                        {"classic",
                         {{"address", "A1:00:00:00:00:01"}, {"opensAfterMs", 0}, {"appsource", 3}, {"ip", "192.168.137.30"}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();

    const std::string refused = "you have refuse the allowed window send coumputer refuse to mobile device";
    ASSERT_TRUE(waitUntil([&] { return run.log().find(refused) != std::string::npos; }, 90s)) << run.log();
    const std::string log = run.log();
    EXPECT_NE(log.find("enter QtRefuse handler"), std::string::npos) << log;
    const std::string why = "the prompt could not reach the display of session ";
    const auto first = log.find(why);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(why, first + 1), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(run.state() / "kapo.started"));
    run.stopsCleanly();
}

TEST(Roads, ALanPhoneIsListedConnectedAndPushedToThePcSuite) {
    RUN_IN_OWN_NETWORK_NAMESPACE("10.77.0.2/24", "10.77.0.3/24");
    ServiceRun run;
    const fs::path install = run.state() / "Program Files" / "tarnbox";
    fs::create_directories(install);
    ASSERT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}), 0);
    // The PC suite runs (a stand-in under its program's name): the service pushes it the LAN list.
    fs::copy_file("/bin/sleep", install / "tarnbox.exe");
    BackgroundProcess suiteProgram({(install / "tarnbox.exe").string(), "600"}, run.env(),
                                   (run.state() / "tarnbox").string());
    json world = {{"adapters",
                   {{{"name", "sim-eth"},
                     {"description", "Simulated Ethernet Adapter"},
                     {"type", "ethernet"},
                     {"mac", "02:48:42:00:00:05"},
                     {"ipv4", {"10.77.0.2/24"}}}}},
                  {"phones",
                   {{{"name", demo::kLanTablet},
                     {"lan",
                      {{"address", "10.77.0.3"}, {"everyMs", 300}, {"advert", {{"deviceId", demo::kLanTabletAdvertisedId}}}}}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();

    json list;
    ASSERT_TRUE(waitUntil([&] {
        list = run.call({{"event", "SSDPQueryAll"}});
        return list["data"].is_array() && !list["data"].empty();
    }, 60s)) << list.dump();
    EXPECT_EQ(list["data"][0]["ip"], json::array({"10.77.0.3"}));
    EXPECT_EQ(list["data"][0]["deviceName"], "Dem****AN)");
    // The store keys a phone by the first four bytes of its advertised id ("demo").
    EXPECT_EQ(list["data"][0]["deviceId"], demo::kLanTabletListedId);
    const json reply = run.call({{"event", "connectSSDP"}, {"args", {list["data"][0]["deviceId"]}}});
    EXPECT_EQ(reply["error"], 0) << reply.dump();
    EXPECT_EQ(reply["data"], "10.77.0.3");

    // The phone heard the PC on the group and took its connect request.
    std::vector<json> got;
    ASSERT_TRUE(waitUntil([&] {
        got = run.received(demo::kLanTablet);
        return std::any_of(got.begin(), got.end(), [](const json& j) { return j["what"] == "request"; }) &&
               std::any_of(got.begin(), got.end(), [](const json& j) { return j["what"] == "heard"; });
    }, 30s)) << readFile(run.report());
    // The PC suite got the LAN list.
    EXPECT_TRUE(waitUntil([&] { return run.suite.saw("/SSDPQueryAll"); }, 30s));
    run.stopsCleanly();
}

TEST(Roads, AWorldFileThatCannotBeUsedStopsTheServiceAtStartWithTheReason) {
    ServiceRun run;
    std::ofstream(run.env()["HARBO_SIM_WORLD"]) << R"({"phones": [{"name": "Demo Phone", "behaviour": "grumpy",
        "ble": {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "00"}}]})";
    const auto r = runProgram({HARBO_SERVICE_PATH}, run.env());
    EXPECT_EQ(r.exitCode, 2);
    // It names the phone and the value, as it names an unknown key.
    EXPECT_NE(r.err.find("phones[]: the phone \"Demo Phone\" has the unknown \"behaviour\" \"grumpy\" (accepts, busy, "
                         "refuses or silent)"),
              std::string::npos)
        << r.err;
}

TEST(Roads, AUsbPhoneGetsTheVerifyStringOnlyWhenTheUserAgreesAndTakesItAsItsBehaviourSays) {
    const struct {
        const char* behaviour;
        const char* answer;     // the user's answer to the prompt
        const char* logLine;    // how the attempt ends
        bool phoneGetsTheVerifyString;
    } cases[] = {
        {"accepts", "UsbAgree", "usb fast connect success, response code is 8193", true},
        {"accepts", "UsbRefuse", "you have refuse the allowed window! ", false},
        {"busy", "UsbAgree", "usb fast connect failed, response code is 8217", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.behaviour) + " / " + c.answer);
        ServiceRun run;
        // The PC suite installed and running (stand-ins under its programs' names): its prompt
        // is the program that asks the user.
        const fs::path install = run.state() / "Program Files" / "tarnbox";
        fs::create_directories(install);
        fs::copy_file("/bin/sleep", install / "tarnbox.exe");
        installStandIn(install / "LinkGlance" / "LinkGlance.exe");
        ASSERT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\tarnbox", "/v", "InstPath", "/d", install.string(), "/reg:32", "/f"}), 0);
        BackgroundProcess suiteProgram({(install / "tarnbox.exe").string(), "600"}, run.env(),
                                       (run.state() / "tarnbox").string());
        json world = kPcRadios;
        world["phones"] = {{{"name", demo::kUsbPhone},
                            {"usb",
                             {{"pluggedInAfterMs", 1000},
                              {"deviceName", "1-2"},
                              {"behaviour", c.behaviour},
                              {"deviceInfo", {{"model", demo::kModel}, {"serialNumber", "SN0123456789"}}}}}}};
        ASSERT_TRUE(run.start(world)) << run.err();

        // The prompt asks the user about the phone's model, as the user.
        const auto prompt = standInStart(run.state(), "LinkGlance.exe");
        ASSERT_FALSE(prompt.empty()) << run.log();
        EXPECT_EQ(prompt, (std::vector<std::string>{"0", demo::kModel, "386525", "", "0", "phone", std::to_string(::getuid())}));
        EXPECT_EQ(run.call({{"event", c.answer}, {"args", json::array()}})["error"], 0);
        ASSERT_TRUE(waitUntil([&] { return run.log().find(c.logLine) != std::string::npos; }, 90s)) << run.log();

        // The phone notes what it took on its own time.
        std::vector<json> got;
        const auto tookVerify = [&] {
            got = run.received(demo::kUsbPhone);
            return std::any_of(got.begin(), got.end(), [](const json& j) { return j["what"] == "verify"; });
        };
        if (c.phoneGetsTheVerifyString) waitUntil(tookVerify, 30s);
        // Its note of the device information it gave may come after the user's answer.
        waitUntil([&] { return tookVerify() || got.size() >= 2; }, 30s);
        tookVerify();
        ASSERT_GE(got.size(), 2u) << readFile(run.report());
        EXPECT_EQ(got[0]["what"], "plugged");
        EXPECT_EQ(got[1]["what"], "deviceInfo");
        const auto verify = std::find_if(got.begin(), got.end(), [](const json& j) { return j["what"] == "verify"; });
        EXPECT_EQ(verify != got.end(), c.phoneGetsTheVerifyString) << readFile(run.report());
        if (verify != got.end()) {
            // pcInfoStr, the time and a SHA-256 in one MTP String; only its sizes are reported: its
            // characters, and the bytes that carried them (a count, two bytes a unit, a terminator).
            std::smatch m;
            const std::string value = (*verify)["value"];
            ASSERT_TRUE(std::regex_match(value, m, std::regex(R"(\*\*\* \(an MTP string of ([0-9]+) characters, ([0-9]+) bytes\))")))
                << value;
            const int characters = std::stoi(m[1].str());
            EXPECT_GT(characters, 5 + 14 + 5 + 64);
            EXPECT_EQ(std::stoi(m[2].str()), 1 + 2 * (characters + 1));
            // The log counts the same string in bytes of UTF-8 text: the same number for this text.
            EXPECT_NE(run.log().find("VerifyStr is: " + std::to_string(characters) + " bytes of UTF-8 text, sha256 "),
                      std::string::npos)
                << run.log();
        }
        // Nothing of the verify string reaches the log.
        EXPECT_EQ(run.log().find("#####"), std::string::npos);
        run.stopsCleanly();
    }
}

TEST(Roads, TheUsbLauncherStartsTheProductClientForAPhoneWithUsbDebuggingWhenTheUserSwitchedItOn) {
    TempDir state;
    std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.path().string()},
                                           {"HARBO_SYSTEMD_DIR", (state.path() / "units").string()},
                                           {"HARBO_SYSTEMCTL", "/bin/true"},
                                           {"HARBO_ADAPTERS", "none"},
                                           {"HARBO_PROCESSES", "state"},
                                           {"HARBO_USB", "none"},
                                           {"HARBO_USER", currentAccountName()},
                                           {"HARBO_SIM_WORLD", (state.path() / "sim-world.json").string()}};
    // The launcher starts the client of its own folder: a copy of it beside a stand-in kapo.exe.
    const fs::path folder = state.path() / "Program Files" / "kapo";
    fs::create_directories(folder);
    fs::copy_file(HARBO_WIN7_PATH, folder / "harboServiceWin7");
    installStandIn(folder / "kapo.exe");
    ASSERT_EQ(runProgram({HARBO_REG_PATH, "add", "HKU\\" + currentAccountName() + "\\SOFTWARE\\osko\\kapo", "/v", "isUsbAutoStart",
                          "/t", "REG_DWORD", "/d", "1", "/f"},
                         env)
                  .exitCode,
              0);
    // Phones with USB debugging on, plugged in while the launcher runs (a second one later, in case
    // a loaded machine starts the launcher after the first).
    const json world{{"phoneReport", (state.path() / "phones.jsonl").string()},
                     {"phones",
                      {{{"name", demo::kUsbPhone}, {"usb", {{"pluggedInAfterMs", 3000}, {"deviceName", "1-3"}, {"adb", true}}}},
                       {{"name", "Demo Phone 2 (USB)"}, {"usb", {{"pluggedInAfterMs", 15000}, {"deviceName", "1-4"}, {"adb", true}}}}}}};
    std::ofstream(env["HARBO_SIM_WORLD"]) << world.dump();

    BackgroundProcess launcher({(folder / "harboServiceWin7").string()}, env, (state.path() / "win7").string());
    const auto client = standInStart(state.path(), "kapo.exe");
    ASSERT_FALSE(client.empty()) << launcher.out() << launcher.err();
    EXPECT_EQ(client, (std::vector<std::string>{"--h=127.0.0.1", "--n=USB", "--usb", std::to_string(::getuid())}));
    EXPECT_NE(launcher.out().find("isAutoStartEnable true  ..."), std::string::npos) << launcher.out();

    ASSERT_TRUE(launcher.signal(SIGTERM));
    const auto status = launcher.wait(30s);
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(launcher.out().find("Service stopped"), std::string::npos) << launcher.out();
}

TEST(Roads, ARememberedPhoneFromTheCentersListIsPreConnectedAsksToConnectAndAnswersAsItsBehaviourSays) {
    ASSERT_TRUE(centertest::centerCertificate().ok);
    const struct {
        const char* behaviour;
        int error;                  // of the PC client's connect command
        const char* message;
        const char* data;           // nullptr: the phone's address
        const char* steps;          // the answer came over the pre-connect channel
    } cases[] = {
        {"accepts", 0, "", nullptr, "_PFD:0_WSR:0_WRR:0_WPR:0"},
        {"busy", -10001, "phone is busy\n", "", "_PFD:0_WSR:0_WRR:0_WPR:-2"},
        {"refuses", -10004, "phone is rejected\n", "3", "_PFD:0_WSR:0_WRR:0_WPR:-3"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // The phone on an address of its own, on a port free now (the PC dials its LAN port setting).
        const std::string phoneAddress = "127.0.24." + std::to_string(10 + row++);
        ServiceRun run;
        const RememberedRoad road(run, phoneAddress);
        ASSERT_TRUE(road.registered);
        const auto& center = road.center;
        const json world = {{"adapters", {RememberedRoad::lanAdapter()}},
                            {"phones",
                             {{{"name", demo::kRememberedPhone},
                               {"behaviour", c.behaviour},
                               {"remembered",
                                {{"address", phoneAddress},
                                 {"port", road.lanPort},
                                 {"openId", kOpenId},
                                 {"asksToConnectAfterMs", 200}}}}}}};
        ASSERT_TRUE(run.start(world)) << run.err();
        ASSERT_EQ(road.signIn(run), "") << run.log();
        ASSERT_TRUE(center.waitFor("/device/list", 1, 60s)) << run.log();
        const auto list = center.seen("/device/list").front();
        EXPECT_EQ(list.header("token"), kToken);
        EXPECT_EQ(list.header("userid"), kOpenId);
        EXPECT_EQ(list.header("deviceid"), "pc-device-7");
        EXPECT_TRUE(center.waitFor("/device/report", 1, 30s));

        // The PC opened the pre-connect channel to the listed address; the phone asked to connect,
        // the PC suite was asked and its answer went back to the phone.
        std::vector<json> got;
        const auto saw = [&](const std::string& what) {
            return std::any_of(got.begin(), got.end(), [&](const json& j) { return j["what"] == what; });
        };
        ASSERT_TRUE(waitUntil([&] {
            got = run.received(demo::kRememberedPhone);
            return saw("kind 27");
        }, 90s)) << readFile(run.report()) << run.log();
        EXPECT_TRUE(saw("opened") && saw("kind 22") && saw("asked") && saw("kind 25"));
        const auto ask = run.suite.peer.seen("/connectDevice");
        ASSERT_EQ(ask.size(), 1u);
        EXPECT_EQ(json::parse(ask[0].body)["deviceId"], kRememberedId);
        EXPECT_EQ(json::parse(ask[0].body)["requestSource"], "preconnect");
        const auto result = std::find_if(got.begin(), got.end(), [](const json& j) { return j["what"] == "kind 27"; });
        EXPECT_EQ(json::parse(json::parse((*result)["value"].get<std::string>())["extra_info"].get<std::string>())["retCode"], 0);

        // The PC client connects the remembered phone over its channel.
        const json reply = run.call({{"cmd", "preconnect_connect"}, {"args", {kRememberedId}}});
        EXPECT_EQ(reply["error"], c.error) << reply.dump();
        EXPECT_EQ(reply["error_message"], c.message) << reply.dump();
        EXPECT_EQ(reply["data"], c.data ? std::string(c.data) : phoneAddress) << reply.dump();
        EXPECT_EQ(reply["connection_steps"], c.steps) << reply.dump();
        ASSERT_TRUE(waitUntil([&] {
            got = run.received(demo::kRememberedPhone);
            return saw("kind 0");
        }, 30s)) << readFile(run.report());
        const auto request = std::find_if(got.begin(), got.end(), [](const json& j) { return j["what"] == "kind 0"; });
        EXPECT_EQ(json::parse((*request)["value"].get<std::string>())["open_Id"], "***");
        // The account's secrets reach neither the phones' report nor the log.
        EXPECT_EQ(readFile(run.report()).find(kOpenId), std::string::npos);
        EXPECT_EQ(readFile(run.report()).find(kToken), std::string::npos);
        EXPECT_EQ(run.log().find(kToken), std::string::npos);
        run.stopsCleanly();
    }
}

// ---- the Wi-Fi on NetworkManager and wpa_supplicant ----

namespace {

// The PC's Bluetooth from the world file; its Wi-Fi from the mocks on the test's bus.
json bluetoothOnlyPc() {
    json pc = kPcRadios;
    pc.erase("wlan");
    pc.erase("hotspot");
    return pc;
}

}  // namespace

TEST(Roads, BlePhonesGetNetworkManagersHotspotAndWpaSupplicantsGroupAndTheRadioSwitchReachesTheService) {
    DbusTestBus bus;
    NmMock nm(bus);
    const std::string wifi = nm.addWifiDevice("wifi0", "wlan0", 30, "02:48:42:00:00:31");
    nm.addInternet("eth0");
    WpaMock wpa(bus);

    ServiceRun run;
    run.env()["HARBO_WIFI"] = "system";
    run.env()["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    json world = bluetoothOnlyPc();
    world["phones"] = {
        // Asks for the hotspot (the product client) and then says no.
        {{"name", "Lumo 7"},
         {"behaviour", "refuses"},
         {"ble", {{"address", "A1:B2:C3:D4:E5:01"}, {"advertisement", "0401021122334455014c756d6f2037"}, {"everyMs", 200}}}},
        // Version 2 for the PC suite: a Wi-Fi Direct group.
        {{"name", "Pika 3"},
         {"ble",
          {{"address", "A1:B2:C3:D4:E5:02"},
           {"advertisement", "04020211223344550250696b612033"},
           {"everyMs", 200},
           {"service", "{9FED64FD-E91A-499E-88DD-73DFE023FEED}"},
           {"ip", "192.168.49.20"}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    // The start-up report (made once the command API is open) names the Wi-Fi's services, and no
    // debug line says one is missing.
    EXPECT_TRUE(waitUntil([&] { return run.log().find("system service for Wi-Fi: NetworkManager") != std::string::npos; },
                          10s))
        << run.log();
    EXPECT_EQ(linesStartingWith(run.err(), "Wi-Fi: "), 0u) << run.err();
    ASSERT_TRUE(run.hotspotNamed()) << run.log();

    json scan;
    ASSERT_TRUE(waitUntil([&] {
        scan = run.call({{"cmd", "startScan"}, {"args", json::array()}, {"app", "kapo"}});
        return scan["data"].is_array() && scan["data"].size() == 2;
    }, 60s)) << scan.dump();

    // The product client's phone: the hotspot is NetworkManager's access point with the service's
    // name and passphrase; the phone refuses, and the hotspot the attempt opened is closed again.
    const json refused = run.call({{"cmd", "connect"}, {"args", {"112233445501"}}, {"app", "kapo"}});
    EXPECT_NE(refused["error"], 0) << refused.dump();
    std::string profile;
    const auto settings = nm.settingsOf(kHotspotUuid, &profile);
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.at("802-11-wireless").at("mode").get<std::string>(), "ap");
    const auto ssidBytes = settings.at("802-11-wireless").at("ssid").get<std::vector<std::uint8_t>>();
    const std::string ssid(ssidBytes.begin(), ssidBytes.end());
    EXPECT_EQ(ssid.rfind("osko_", 0), 0u) << ssid;
    EXPECT_EQ(settings.at("802-11-wireless-security").at("key-mgmt").get<std::string>(), "wpa-psk");
    // The install's own passphrase, made at the service's first start.
    std::string passphrase = readFile(run.state() / "private" / "hotspot-passphrase");
    if (!passphrase.empty() && passphrase.back() == '\n') passphrase.pop_back();
    ASSERT_EQ(passphrase.size(), 16u);
    EXPECT_EQ(nm.passphraseOf(profile), passphrase);
    EXPECT_EQ(settings.at("ipv4").at("method").get<std::string>(), "shared");
    const auto activations = nm.calls(NmMock::kPath, "ActivateConnection");
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].at(0).get<sdbus::ObjectPath>(), profile);
    EXPECT_EQ(activations[0].at(1).get<sdbus::ObjectPath>(), wifi);
    EXPECT_EQ(nm.calls(NmMock::kPath, "DeactivateConnection").size(), 1u);
    EXPECT_TRUE(nm.activeConnections().size() == 1u) << "only the wired connection is left";
    const auto lumo = run.received("Lumo 7");
    ASSERT_FALSE(lumo.empty());
    const json offered = json::parse(lumo[0]["value"].get<std::string>());
    EXPECT_EQ(offered["connect_mode"], "ap");
    EXPECT_EQ(offered["ssid"], ssid);
    EXPECT_EQ(offered["psk"], "***");
    EXPECT_EQ(run.log().find(passphrase), std::string::npos) << "the passphrase reached the log";
    EXPECT_EQ(run.err().find(passphrase), std::string::npos) << "the passphrase reached the console";

    // The PC suite's phone asks for Wi-Fi Direct: wpa_supplicant makes the group whose legacy name
    // the phone is handed. No station joins the stand-in's group, so the PC has no address of the
    // phone's to hand on, whatever address the simulated phone reports.
    const json joined = run.call({{"cmd", "connect"}, {"args", {"112233445502"}}, {"app", "tarnbox"}});
    EXPECT_EQ(joined["error"], -10004) << joined.dump();
    EXPECT_EQ(joined["error_message"], "[Ble search] phone do not send ip to PC\n") << joined.dump();
    const auto adds = wpa.calls(WpaMock::kDevicePath, "GroupAdd");
    ASSERT_EQ(adds.size(), 1u);
    using GroupArgs = std::map<std::string, sdbus::Variant>;
    EXPECT_FALSE(adds[0].at(0).get<GroupArgs>().at("persistent").get<bool>());
    const auto pika = run.received("Pika 3");
    ASSERT_FALSE(pika.empty());
    const json group = json::parse(pika[0]["value"].get<std::string>());
    EXPECT_EQ(group["connect_mode"], "wifiDirect");
    EXPECT_EQ(group["ssid"], "DIRECT-hb-DEMOPC");
    EXPECT_EQ(group["psk"], "***");

    // Wi-Fi switched off on the PC: the service hears the radio go off.
    nm.setProperty(NmMock::kPath, "org.freedesktop.NetworkManager", "WirelessEnabled", sdbus::Variant(false));
    EXPECT_TRUE(waitUntil([&] { return run.log().find("WiFi is turned off.") != std::string::npos; }, 30s)) << run.log();
    run.stopsCleanly();
}

TEST(Roads, WithoutNetworkManagerOnTheBusThePcHasNoWifiAndTheHotspotRoadSaysSo) {
    DbusTestBus bus;  // a system bus with neither NetworkManager nor wpa_supplicant
    ServiceRun run;
    run.env()["HARBO_WIFI"] = "system";
    run.env()["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
    json world = bluetoothOnlyPc();
    world["phones"] = {{{"name", "Lumo 7"},
                        {"ble", {{"address", "A1:B2:C3:D4:E5:01"}, {"advertisement", "0401021122334455014c756d6f2037"}, {"everyMs", 200}}}}};
    ASSERT_TRUE(run.start(world)) << run.err();
    // One debug line says what the run lacks (the service's log on standard error repeats it in
    // its start-up report, made once the command API is open).
    EXPECT_TRUE(waitUntil([&] { return linesStartingWith(run.err(), "Wi-Fi: ") > 0; }, 10s)) << run.err();
    EXPECT_EQ(linesStartingWith(run.err(), "Wi-Fi: NetworkManager (org.freedesktop.NetworkManager)"), 1u) << run.err();
    EXPECT_EQ(linesStartingWith(run.err(), "Wi-Fi: "), 1u) << run.err();

    json scan;
    ASSERT_TRUE(waitUntil([&] {
        scan = run.call({{"cmd", "startScan"}, {"args", json::array()}, {"app", "kapo"}});
        return scan["data"].is_array() && scan["data"].size() == 1;
    }, 60s)) << scan.dump();
    const json reply = run.call({{"cmd", "connect"}, {"args", {"112233445501"}}, {"app", "kapo"}});
    EXPECT_EQ(reply["error"], -10010) << reply.dump();
    EXPECT_EQ(reply["error_message"], "Create ap fail") << reply.dump();
    run.stopsCleanly();
}
