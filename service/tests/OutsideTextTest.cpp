// Text from outside that is not valid UTF-8, beside a good record, through the real parsers (the
// LAN adverts of both forms, the BLE payloads) and the real command replies and list pushes: every
// list keeps both phones, the bad one with its bad bytes shown as U+FFFD.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "BlePhonePayloads.h"
#include "BluetoothAdvertisement/BleScanner.h"
#include "ClientCommandServer.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/ReportDevices.h"
#include "DeviceHandler/WlanReportDevices.h"
#include "SSDPSocket/SSDPSocket.h"
#include "SSDPSocket/oskoAdapterManager.h"
#include "WlanDevicesManager.h"
#include "platform/sim_adapters.h"
#include "platform/utf.h"

namespace outsidetext {

using nlohmann::json;
namespace ble = blepayloads;

constexpr const char* kBad = "\xEF\xBF\xBD";  // U+FFFD, what a byte that is not UTF-8 becomes

// A phone's LAN advert in the JSON form, its JSON text as given (so it may hold any bytes).
std::string jsonAdvert(const std::string& jsonText) {
    return "NOTIFY * HTTP/1.1\r\ncompatGsonStr:" + SSDPSocket::base64Encode(jsonText) + "\r\n";
}

std::string jsonText(const std::string& deviceId, const std::string& name, const std::string& account = "",
                     const std::string& openId = "", const std::string& guide = "g") {
    return R"({"account":")" + account + R"(","deviceId":")" + deviceId + R"(","deviceName":")" + name +
           R"(","deviceType":"mobile","openId":")" + openId + R"(","pcCustomizedData":")" + guide +
           R"(","serviceRecord":"com.osko.tarnbox.SERVICE"})";
}

// One BLE advertisement as the platform reports it: a flags section, then the maker's section.
platform::BleAdvertisementReceived blePacket(const ble::Bytes& section, std::uint64_t address) {
    platform::BleAdvertisementReceived e;
    e.address = address;
    e.type = platform::BleAdvertisementType::ConnectableUndirected;
    e.sections = {{0x01, {0x06}}, {0xFF, section}};
    e.manufacturerData.push_back(
        {static_cast<std::uint16_t>(section[0] | (section[1] << 8)), ble::Bytes(section.begin() + 2, section.end())});
    return e;
}

ble::LongForm longForm(ble::Bytes id, ble::Bytes name, ble::Bytes account = ble::bytesOf("bob\0\0\0")) {
    ble::LongForm f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.account = std::move(account);
    return f;
}

struct OutsideText : clientcommands::ClientCommandServer {
    void SetUp() override {
        ClientCommandServer::SetUp();
        // One adapter, so that the LAN commands answer (no connection is ever made to it).
        world.adapters().addAdapter({"sim-lo", "Demo Loopback Adapter", platform::AdapterType::Ethernet,
                                     {2, 0, 0, 0, 0, 7}, {platform::Ipv4Address{{127, 0, 0, 60}, {255, 0, 0, 0}}},
                                     platform::AdapterStatus::Up, 0, true});
        oskoAdapterManager::getInstance()->initAdapter(oskoAdapterManager::RequestHandler{});
        ASSERT_TRUE(oskoAdapterManager::getInstance()->hasAdapters());
        clearLists();
    }
    void TearDown() override {
        clearLists();
        oskoAdapterManager::getInstance()->stop();
        ClientCommandServer::TearDown();
    }
    static void clearLists() {
        WlanDevicesManager::getInstance()->clearDevices();
        BleDevicesManager::getInstance()->clearAllDevices();
    }
};

TEST_F(OutsideText, OneRecordThatIsNotUtf8LeavesEveryListWhole) {
    BleScanner scanner;  // without a listener it records into the process's BLE registry
    const auto lan = [](const std::string& datagram) { SSDPSocket::handleDatagram(datagram, "10.77.0.3", "pc-open"); };
    const auto air = [&scanner](const ble::Bytes& section, std::uint64_t address) {
        scanner.DeviceReceived(blePacket(section, address));
    };
    const auto goodLan = [&] { lan(jsonAdvert(jsonText("abcdefgh", "osko Demo01"))); };
    const auto goodBle = [&] { air(ble::LongForm().bytes(), 0xA1B2C3D4E5F6); };

    struct Case {
        const char* what;
        bool lanRoad;                 // false: the BLE road
        std::function<void()> send;   // the bad record, after the good one
        std::string badId;            // its id in the lists
        json shown;                   // what the lists show of it
    };
    const std::vector<Case> cases = {
        {"plain LAN advert, a name with a byte that is not UTF-8", true,
         [&] { lan("deviceType:mobile\r\ndeviceId:badname-1\r\ndeviceName:X\xFFX\r\n"); }, "6261646e",
         {{"deviceName", std::string("X") + kBad + "X"}, {"isDeviceNameFull", true}}},
        {"plain LAN advert, every text with bad bytes", true,
         [&] {
             lan("deviceName:Demo\xE4\xB8\r\naccount:\xFF" "13812345678\r\nopenId:open\xC0\xAF\r\n"
                 "pcCustomizedData:g\xFE\r\ndeviceId:wxyz0001\r\ndeviceType:mobile\r\n");
         },
         "7778797a",
         {{"deviceName", std::string("Dem****") + kBad},
          {"account", std::string(kBad) + "****678"},
          {"openId", std::string("open") + kBad + kBad},
          {"guide", std::string("g") + kBad}}},
        {"JSON LAN advert, a name with a byte that is not UTF-8", true,
         [&] { lan(jsonAdvert(jsonText("wxyz0002", "osko X\xFFX"))); }, "7778797a",
         {{"deviceName", std::string("X") + kBad + "X"}}},
        {"JSON LAN advert, account, open id and guide with bad bytes", true,
         [&] { lan(jsonAdvert(jsonText("wxyz0003", "osko Pad", "ab\xFF", "o\xE4\xB8", "\x80"))); }, "7778797a",
         {{"deviceName", "Pad"},
          {"account", std::string("ab") + kBad},
          {"openId", std::string("o") + kBad + kBad},
          {"guide", kBad}}},
        {"BLE long form, a name cut inside a character", false,
         [&] { air(longForm({0x1A, 0x1B, 0x1C, 0x1D}, {'a', 'b', 'c', 'd', 0xE4, 0xB8}).bytes(), 0x1A1B1C1D1E1F); },
         "1a1b1c1d", {{"deviceName", std::string("abcd") + kBad + kBad}}},
        {"BLE long form, a name abbreviated by bytes", false,
         [&] {
             auto f = longForm({0x2A, 0x2B, 0x2C, 0x2D}, {0xC3, 0xA9, 0xC3, 0xA9, 0xC3, 0xA9});  // "é" cut twice
             f.version = 0x81 | 0x20;
             air(f.bytes(), 0x2A2B2C2D2E2F);
         },
         "2a2b2c2d", {{"deviceName", std::string("\xC3\xA9") + kBad + "****" + kBad + "\xC3\xA9"}}},
        {"BLE long form, an account that is not UTF-8", false,
         [&] {
             air(longForm({0x3A, 0x3B, 0x3C, 0x3D}, ble::bytesOf("Demo\0\0"), {'b', 'o', 0xFF, 0, 0, 0}).bytes(),
                 0x3A3B3C3D3E3F);
         },
         "3a3b3c3d", {{"deviceName", "Demo"}, {"account", std::string("bo") + kBad}}},
        {"BLE second version, a name that is not UTF-8", false,
         [&] {
             ble::V2Form f;
             f.idArea = {0x4A, 0x4B, 0x4C, 0x4D, 0x01, 0x02};
             f.nameLength = 6;
             f.namePart = {'D', 'e', 'm', 0xFF, 'o', '!'};
             air(f.bytes(), 0x4A4B4C4D4E4F);
         },
         "4a4b4c4d", {{"deviceName", std::string("Dem") + kBad + "o!"}}},
    };

    // Both phones, the good one as it was sent and the bad one as the case shows it.
    const auto expectBoth = [](const Case& c, const json& list) {
        ASSERT_TRUE(list.is_array()) << list;
        ASSERT_EQ(list.size(), 2u) << list.dump(-1, ' ', false, json::error_handler_t::replace);
        const std::string idKey = c.lanRoad ? "deviceId" : "id";
        const std::string goodId = c.lanRoad ? "61626364" : "0a0b0c0d";
        const std::string goodName = c.lanRoad ? "Demo01" : "phone1";
        bool good = false, bad = false;
        for (const json& entry : list) {
            if (entry[idKey] == goodId) {
                good = true;
                EXPECT_EQ(entry["deviceName"], goodName);
            } else if (entry[idKey] == c.badId) {
                bad = true;
                for (const auto& [key, value] : c.shown.items()) EXPECT_EQ(entry[key], value) << key;
            }
        }
        EXPECT_TRUE(good && bad) << list.dump();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clearLists();
        if (c.lanRoad) goodLan();
        else goodBle();
        c.send();

        const std::string body =
            post(c.lanRoad ? json{{"event", "SSDPQueryAll"}} : json{{"event", "queryAll"}, {"app", "tarnbox"}});
        EXPECT_TRUE(platform::utf::isUtf8(body));
        const json reply = replyJson(body);
        EXPECT_EQ(reply.value("error", -1), 0) << body;
        expectBoth(c, reply.value("data", json()));
        // The list pushed to the PC suite leaves out what does not serialise: it holds both too.
        expectBoth(c, c.lanRoad ? WlanReportDevices::buildDeviceList() : ReportDevices::buildList());
    }
}

}  // namespace outsidetext
