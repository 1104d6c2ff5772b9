#pragma once

// A PC for the remembered-device tests: a fake PC suite (HTTP on 127.0.0.1), a UDP socket standing
// in for the usage collector, a signed-in account, a Bluetooth adapter (the PC's business id), a
// WLAN interface, and helpers that make phone records as the connection center lists them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeviceHandler/BtFarawayDevice.h"
#include "DeviceHandler/WlanFarawayDevice.h"
#include "FarawayPhones.h"
#include "PreConnect/PreConnectionAbnormalPublisher.h"
#include "TestPlatform.h"
#include "LocalHttpSupport.h"
#include "LoopbackSockets.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/Utils.h"
#include "platform/sim_adapters.h"
#include "platform/sim_world.h"

namespace preconnecttest {

inline const std::string kPcOpenId = "pc-open-id-5f3a";
inline const std::string kPcAccount = "acc-1388";
// The PC's Bluetooth adapter: its address in hex is the PC's business id.
inline const std::vector<std::uint8_t> kPcBluetooth{0xA4, 0xC3, 0xF0, 0x11, 0x22, 0x33};
inline const std::string kPcBusinessId = "a4c3f0112233";
// The phone's Bluetooth address as the list gives it, and as a number.
inline const std::string kPhoneBluetoothText = "0C:1D:2E:3F:40:51";
constexpr platform::BluetoothAddress kPhoneBluetooth = 0x0C1D2E3F4051;
// businessId "abcdXYZ" gives the phone's id "61626364".
inline const std::string kPhoneId = "61626364";

inline nlohmann::json suiteAccepts() {
    return {{"code", "000000"}, {"data", {{"code", 0}, {"reason", "OK"}}}};
}

struct PreconnectWorld {
    platform::testing::UdpEndpoint usage = platform::testing::UdpEndpoint::open();
    std::mutex answerMutex;
    nlohmann::json suiteAnswer = suiteAccepts();
    localhttp::FakeHttpPeer suite{[this](const localhttp::FakeHttpPeer::Seen&) {
        std::lock_guard lock(answerMutex);
        return localhttp::FakeHttpPeer::Answer{200, suiteAnswer.dump()};
    }};
    // The platform's clock: BLE sightings, record times and the device-list gate read it.
    platform::testing::ManualClock clock;
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.useClock(clock);
        h.editSettings().portTarnbox = suite.port();
        h.editSettings().portUsage = usage.port;
        h.editSettings().portCommand = 0;
    }};

    PreconnectWorld() {
        DatabaseContent::getInstance()->modify([](DatabaseContent::Record& r) {
            r.account = kPcAccount;
            r.openId = kPcOpenId;
        });
        tp.host().simWorld().adapters().addAdapter(platform::sim::bluetoothPanAdapter(kPcBluetooth));
        tp.host().simWorld().wlan().addInterface({"{w}", "Demo Wi-Fi 6E Adapter 160MHz"});
    }

    // An up Ethernet adapter of the simulated world with the address ("a.b.c.d/n"): one of the
    // PC's networks, on which a phone's address must lie before it is dialled.
    void addLan(const std::string& name, const std::string& ipv4) {
        platform::AdapterInfo lan;
        lan.name = name;
        lan.description = "Demo LAN Adapter";
        lan.type = platform::AdapterType::Ethernet;
        lan.mac = {0x02, 0x48, 0x42, 0x00, 0x00, 0x7F};
        platform::Ipv4Address ip;
        EXPECT_TRUE(platform::parseIpv4(ipv4, ip)) << ipv4;
        lan.ipv4.push_back(ip);
        lan.status = platform::AdapterStatus::Up;
        tp.host().simWorld().adapters().addAdapter(std::move(lan));
    }
    // The PC's LAN for the phones of these tests, which listen on loopback addresses of their own.
    void lanOnLoopback() { addLan("{sim-lan-loopback}", "127.0.0.1/8"); }

    void answerWith(nlohmann::json answer) {
        std::lock_guard lock(answerMutex);
        suiteAnswer = std::move(answer);
    }
    bool logged(const std::string& text) { return tp.debugOutput().contains(text); }
    std::size_t loggedCount(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : tp.debugOutput().lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    // The PC's display name as its frames carry it.
    static std::string pcName() {
        std::string masked;
        osko::Utils::getComputerName(masked);
        return masked;
    }
    std::uint16_t lanPort() { return tp.platform().settings.portLan; }

    // The phone closes its link: the channel ends by itself, its end is reported once and handled,
    // and a later disconnect joins the ended loops without another report.
    void expectEndedByPhone(IFarawayDevice& channel, fakephone::PhoneLink& link, EConnectType type) {
        EXPECT_TRUE(PreConnectionAbnormalPublisher::getInstance().isRegistered(kPhoneId, type));
        link.close();
        ASSERT_TRUE(platform::testing::waitUntil([&] { return !channel.isConnected(); }));
        ASSERT_TRUE(platform::testing::waitUntil([&] { return logged("preconnectionAbnormalNotify"); }));
        EXPECT_EQ(loggedCount("device 61626364 heartbeat is alnormal"), 1u);
        EXPECT_EQ(loggedCount("Connection appear abnormal id is: 61626364"), 1u);
        EXPECT_FALSE(PreConnectionAbnormalPublisher::getInstance().isRegistered(kPhoneId, type));
        channel.disconnect();
        EXPECT_EQ(loggedCount("Connection appear abnormal id is: 61626364"), 1u);
        EXPECT_EQ(channel.getClient(), nullptr);
    }

    // One entry of the connection center's device list.
    static nlohmann::json entry(const std::vector<std::string>& localInets, const std::string& bluetooth = kPhoneBluetoothText,
                                const std::string& ssid = "HomeNet") {
        nlohmann::json inets = nlohmann::json::array();
        for (const auto& ip : localInets) {
            inets.push_back({{"inet", "203.0.113.9"}, {"localInet", ip}, {"netmark", "255.255.255.0"}, {"ssid", ssid}});
        }
        return {{"userId", "phone-owner-7"},
                {"bizInfo", {{"conn_base", {{"businessId", "abcdXYZ"}, {"cloudConnectionSupported", true}}}}},
                {"ext", {{"k", "v"}}},
                {"deviceId", "cloud-77"},
                {"type", 1},
                {"name", "Phone A"},
                {"bluetooth", bluetooth},
                {"company", "osko"},
                {"model", "X1"},
                {"reportTime", "2026-12-01 10:00:00"},
                {"inets", inets},
                {"btSwitch", 1},
                {"wifiSwitch", 1}};
    }
    // The record the list parser would make of the entry.
    static std::shared_ptr<WlanFarawayDevice> record(const nlohmann::json& e) {
        auto r = std::make_shared<WlanFarawayDevice>();
        EXPECT_TRUE(r->setAllInfo(e));
        return r;
    }
};

// The phone's answer to the LAN device-info request.
inline nlohmann::json lanReply(int kind, const std::string& openId) {
    return {{"account", "phone-acc"}, {"bytes", {kind}}, {"channel", 0}, {"deviceName", "Phone A"},
            {"id", 50629384},       {"open_Id", openId}, {"type", 1}};
}

// The phone's answer to the Bluetooth "device_info" request.
inline nlohmann::json btReply(int connectCount, const std::string& openId) {
    return {{"code", "0000"}, {"data", {{"connectCount", connectCount}, {"openId", openId}}}};
}

// A phone script: read the PC's handshake request, then write the answer bytes (each piece as one
// write) or do what the case says.
inline fakephone::Script answering(bool bluetooth, std::vector<std::string> pieces, bool closeAfter = false) {
    return [bluetooth, pieces = std::move(pieces), closeAfter](fakephone::PhoneLink& link) {
        if (!link.readJson(bluetooth)) return;
        for (const auto& p : pieces) link.writeRaw(p);
        if (closeAfter) link.close();
    };
}

}  // namespace preconnecttest
