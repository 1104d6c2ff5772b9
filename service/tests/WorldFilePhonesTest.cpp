// Phones of the simulated world file against the service's own parts: BLE phones that the PC
// client scans and connects through the real command server, and classic phones that open the
// Worker's RFCOMM service. Each behaviour is a field of the file; the phones' report tells what
// they received.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BleRoadSupport.h"
#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "ClientCommandServer.h"
#include "platform/sim_adapters.h"
#include "platform/sim_tethering.h"
#include "platform/sim_world_file.h"

using nlohmann::json;
using namespace std::chrono_literals;
using platform::testing::waitUntil;

namespace {

const std::vector<std::uint8_t> kBtMac{0x02, 0x48, 0x42, 0x00, 0x00, 0x01};

std::string hex(const std::string& text) {
    std::string out;
    char b[3];
    for (unsigned char c : text) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The report lines of one phone and road, parsed.
std::vector<json> reported(platform::sim::SimWorld& world, const std::string& phone) {
    std::vector<json> out;
    for (const auto& line : world.scriptedPhones().report()) {
        json j = json::parse(line);
        if (j["phone"] == phone) out.push_back(std::move(j));
    }
    return out;
}

struct WorldFilePhones : clientcommands::ClientCommandServer {
    void SetUp() override {
        ClientCommandServer::SetUp();
        ApShare::releaseInstance();
        WfdShare::releaseInstance();
        BleDevicesManager::getInstance()->clearAllDevices();
        ConnectStateFlags::getInstance().setBluetoothAvailable(true);
        world.adapters().addAdapter(platform::sim::bluetoothPanAdapter(kBtMac));
        bleroad::preparePc(worker, 2s);
        worker.setRfcommRetryPause(0ms);
        worker.setClassicFlowTimings({.readTimeout = 10s, .busyDelay = 10ms, .linger = 500ms});
    }
    void TearDown() override {
        world.scriptedPhones().stop();
        worker.cancelClassicFlows();
        ClientCommandServer::TearDown();
        world.drain();
        ApShare::releaseInstance();
        WfdShare::releaseInstance();
        BleDevicesManager::getInstance()->clearAllDevices();
    }
    void load(const json& file) {
        std::string error;
        ASSERT_TRUE(platform::sim::loadSimWorldText(world, file.dump(), error)) << error;
        world.scriptedPhones().start();
    }
};

}  // namespace

TEST_F(WorldFilePhones, BlePhonesAreFoundAndAnswerTheConnectAsTheirBehaviourSays) {
    struct Case {
        const char* behaviour;
        int error;
        std::string data;
    } cases[] = {{"accepts", 0, "192.168.137.31"}, {"busy", -10001, ""}, {"refuses", -10004, "3"}, {"silent", -10003, ""}};
    json phones = json::array();
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        // The short first-version form: version, kind, mask, six id bytes, the name.
        const std::string id = "0" + std::to_string(n) + "2233445566";
        phones.push_back({{"name", std::string("Phone ") + c.behaviour},
                          {"behaviour", c.behaviour},
                          {"ble",
                           {{"address", "A1:B2:C3:D4:E5:F" + std::to_string(n)},
                            {"advertisement", "040102" + id + hex(std::string("Demo ") + c.behaviour)},
                            {"everyMs", 50},
                            {"ip", "192.168.137.31"}}}});
    }
    load({{"bluetooth", {{"address", "02:48:42:00:00:01"}}},
          {"wlan", {{"interfaces", {{{"guid", "{5a0e3f4c-0000-4000-8000-000000000001}"}}}}}},
          {"hotspot", {{"internet", true}}},
          {"phones", phones}});

    json all;
    ASSERT_TRUE(waitUntil([&] {
        all = replyJson(post({{"cmd", "startScan"}, {"args", json::array()}, {"app", "kapo"}}));
        return all["data"].size() == 4;
    }, 30s)) << all.dump();
    n = 0;
    for (const auto& c : cases) {
        ++n;
        const std::string id = "0" + std::to_string(n) + "2233445566";
        const json reply = replyJson(post({{"cmd", "connect"}, {"args", {id}}, {"app", "kapo"}}));
        EXPECT_EQ(reply["error"], c.error) << c.behaviour << ": " << reply.dump();
        EXPECT_EQ(reply["data"], c.data) << c.behaviour;
        EXPECT_TRUE(worker.m_isCanConnectDevice.load()) << c.behaviour;
        // The phone got the PC's network record, without the passphrase.
        std::vector<json> lines;
        ASSERT_TRUE(waitUntil([&] { return !(lines = reported(world, std::string("Phone ") + c.behaviour)).empty(); }));
        EXPECT_EQ(lines[0]["road"], "ble");
        EXPECT_EQ(lines[0]["what"], "network");
        const json record = json::parse(lines[0]["value"].get<std::string>());
        EXPECT_EQ(record["connect_mode"], "ap");
        EXPECT_EQ(record["host_id"], "024842000001");
        EXPECT_EQ(record["psk"], "***");
    }
    for (const auto& line : world.scriptedPhones().report()) EXPECT_EQ(line.find("90817263"), std::string::npos) << line;
}

struct ClassicWorldFilePhones : WorldFilePhones {
    void SetUp() override {
        WorldFilePhones::SetUp();
        world.bluetooth().addAdapter({0x024842000001, true, true, true, true}, platform::RadioState::On);
        world.wlan().addInterface({"{5a0e3f4c-0000-4000-8000-000000000001}", "Simulated Wi-Fi Adapter"});
        world.tethering().setInternetConnection(true);
        world.tethering().setConfiguration({"osko_616263_QX", "hotspot-pass-77", platform::TetheringBand::Auto});
        world.tethering().setOn(true);
        worker.checkAndStartBlePublisher();
        ASSERT_TRUE(worker.m_isRfcommCreated.load());
    }
    // Waits until the phone's last report line is what, and gives its lines.
    std::vector<json> until(const std::string& phone, const char* what) {
        std::vector<json> lines;
        EXPECT_TRUE(waitUntil([&] {
            lines = reported(world, phone);
            return !lines.empty() && lines.back()["what"] == what;
        }, 30s)) << ::testing::PrintToString(world.scriptedPhones().report());
        return lines;
    }
};

// One phone at a time: the PC serves one classic dialogue at once and refuses a second phone
// that comes meanwhile, so two phones opening together would race for the first place.
TEST_F(ClassicWorldFilePhones, APhoneOpensThePcsServiceAndRunsTheDialogue) {
    // The share client's phones: no prompt stands between them and the hotspot.
    load({{"phones",
           {{{"name", "Share Phone"},
             {"classic", {{"address", "A1:00:00:00:00:01"}, {"appsource", 2}, {"opensAfterMs", 0}, {"ip", "192.168.137.44"}}}}}}});
    const auto lines = until("Share Phone", "closed");
    ASSERT_EQ(lines.size(), 5u) << lines.back().dump();
    EXPECT_EQ(lines[0]["what"], "opened");
    EXPECT_EQ(lines[1]["what"], "frame 1");
    EXPECT_EQ(lines[1]["value"], R"({"appsource":2,"max":15,"min":1,"version":1})");
    EXPECT_EQ(lines[2]["what"], "frame 2");
    const json network = json::parse(lines[2]["value"].get<std::string>());
    EXPECT_EQ(network["ssid"], "osko_616263_QX");
    EXPECT_EQ(network["psk"], "***");
    EXPECT_EQ(network["connect_mode"], "ap");
    EXPECT_EQ(lines[3]["what"], "frame 0") << "the disconnect notice";
    EXPECT_TRUE(waitUntil([&] { return worker.m_isCanConnectDevice.load(); }));
    for (const auto& line : world.scriptedPhones().report()) EXPECT_EQ(line.find("hotspot-pass-77"), std::string::npos) << line;
}

TEST_F(ClassicWorldFilePhones, APhoneThatRefusesLeavesAfterTheVersion) {
    load({{"phones",
           {{{"name", "Leaving Phone"},
             {"behaviour", "refuses"},
             {"classic", {{"address", "A1:00:00:00:00:02"}, {"appsource", 2}, {"opensAfterMs", 0}}}}}}});
    const auto lines = until("Leaving Phone", "left");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["what"], "frame 1");
    EXPECT_TRUE(waitUntil([&] { return worker.m_isCanConnectDevice.load(); }));
}

// Told the PC is busy with another phone, a phone whose file says so asks again and gets through
// once the PC is free; with no asks left it goes.
TEST_F(ClassicWorldFilePhones, APhoneToldThePcIsBusyAsksAgainAsOftenAsItsFileSays) {
    worker.m_isCanConnectDevice.store(false);  // another phone connects
    load({{"phones",
           {{{"name", "Patient Phone"},
             {"classic",
              {{"address", "A1:00:00:00:00:03"},
               {"appsource", 2},
               {"opensAfterMs", 0},
               {"asksAgainWhenBusy", 30},
               {"askAgainAfterMs", 1000}}}},
            {{"name", "Hasty Phone"},
             {"classic",
              {{"address", "A1:00:00:00:00:04"}, {"appsource", 2}, {"opensAfterMs", 0}, {"asksAgainWhenBusy", 1}, {"askAgainAfterMs", 0}}}}}}});
    // The hasty phone asks once more, is told busy again and goes.
    auto lines = until("Hasty Phone", "closed");
    std::vector<std::string> whats;
    for (const auto& l : lines) whats.push_back(l["what"]);
    // The PC answers the version, then says it is busy.
    EXPECT_EQ(whats, (std::vector<std::string>{"opened", "frame 1", "frame 3", "asks again", "opened", "frame 1",
                                               "frame 3", "closed"}));

    // The other phone finishes its dialogue once the PC is free.
    until("Patient Phone", "asks again");
    worker.m_isCanConnectDevice.store(true);
    lines = until("Patient Phone", "closed");
    whats.clear();
    for (const auto& l : lines) whats.push_back(l["what"]);
    ASSERT_GE(whats.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(whats.begin(), whats.begin() + 4),
              (std::vector<std::string>{"opened", "frame 1", "frame 3", "asks again"}));
    EXPECT_EQ(std::vector<std::string>(whats.end() - 5, whats.end()),
              (std::vector<std::string>{"opened", "frame 1", "frame 2", "frame 0", "closed"}));
    EXPECT_TRUE(waitUntil([&] { return worker.m_isCanConnectDevice.load(); }));
}
