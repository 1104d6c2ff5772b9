// The built harboService on this machine's Bluetooth service, BlueZ, played by python3-dbusmock's
// BlueZ on a private bus (no simulated world): the PC's advertisement and its radio, a BLE phone
// that is scanned, listed and connected over GATT, and a phone that opens the PC's RFCOMM service
// and is allowed through the real LinkGlance. The hotspot and the WLAN interface stay simulated
// (their backend is another one): the run's stand-ins file scripts them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <sdbus-c++/sdbus-c++.h>

#include "BluezMock.h"
#include "DbusTestBus.h"
#include "ServiceRun.h"

using namespace e2e;

namespace {

// The maker's company identifier (the service's) and the UUIDs of the phone's GATT service for
// the product client and of the PC's RFCOMM service.
constexpr std::uint16_t kMaker = 0xFFFF;
constexpr const char* kProductService = "9fed64fd-e91a-499e-88dd-73dfe023feef";
constexpr const char* kNotify = "0cb26b4e-864f-42a7-b400-7037b87205dd";
constexpr const char* kWrite = "ca71f41f-a830-4de8-899f-65791f1762f0";
constexpr const char* kCancel = "c64da13a-9c13-4ed6-b637-be5fe456220d";
constexpr const char* kPcService = "c3ede024-577b-4dc1-9756-e22dd359cf4c";
constexpr const char* kPcBluetoothAddress = "02:48:42:00:00:01";

// What the run still simulates: a WLAN interface and a hotspot with an internet connection.
const json kStandIns = {{"wlan", {{"interfaces", {{{"guid", "{5a0e3f4c-0000-4000-8000-000000000001}"}}}}}},
                        {"hotspot", {{"internet", true}}}};

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The service on the mock BlueZ: an adapter with the PC's address, powered.
struct BluezRun {
    DbusTestBus bus;
    BluezMock mock{bus};
    std::string adapter = mock.addAdapter("hci0", kPcBluetoothAddress);
    ServiceRun run;

    bool start() {
        run.useSystemServices(bus.address());
        return run.start(kStandIns);
    }
    json query(const std::string& cmd) { return run.call({{"cmd", cmd}, {"args", json::array()}, {"app", "kapo"}}); }
};

// A frame of the classic dialogue: tag, 32-bit big-endian length, value.
std::string tvl(std::uint8_t tag, const std::string& value) {
    std::string out(1, static_cast<char>(tag));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value.size() >> shift) & 0xFF));
    return out + value;
}

// The phone's end of an RFCOMM link: whole frames of the PC.
struct PhoneEnd {
    int fd;
    bool bytes(std::string& out, std::size_t n) {
        out.clear();
        while (out.size() < n) {
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    std::optional<std::pair<int, std::string>> frame() {
        std::string head, value;
        if (!bytes(head, 5)) return std::nullopt;
        std::uint32_t n = 0;
        for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<unsigned char>(head[static_cast<std::size_t>(i)]);
        if (n > 0 && !bytes(value, n)) return std::nullopt;
        return std::make_pair(static_cast<int>(static_cast<unsigned char>(head[0])), value);
    }
    bool send(const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
};

}  // namespace

TEST(BluezRoads, ThePcAdvertisesItselfAndItsRadioGoingOffReachesTheService) {
    if (const auto why = DbusTestBus::missingTools(); !why.empty()) GTEST_SKIP() << why;
    BluezRun r;
    ASSERT_TRUE(r.start()) << r.run.err();

    // The advertisement upkeep registers the PC's payload under the maker's id: the PC form
    // (format 0x20, mask 1) with the adapter's address, 27 bytes.
    std::map<std::uint16_t, std::vector<std::uint8_t>> advertised;
    ASSERT_TRUE(waitUntil([&] {
        advertised = r.mock.advertised(r.adapter);
        return advertised.count(kMaker) > 0;
    }, 60s)) << r.run.log();
    const auto& payload = advertised.at(kMaker);
    ASSERT_EQ(payload.size(), 27u);
    EXPECT_EQ(payload[0], 0x20);
    EXPECT_EQ(payload[1] & 0x0F, 0x01);
    EXPECT_EQ(payload[2], 0x01) << "a PC";
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin() + 3, payload.begin() + 9), hex("024842000001"));
    EXPECT_TRUE(waitUntil([&] { return r.run.log().find("BluetoothLEAdvertisementPublisher Started") != std::string::npos; },
                          30s));

    // The adapter as the client sees it, then the user switches the radio off.
    json adapter = r.query("queryAdapter");
    EXPECT_EQ(adapter["data"]["ble_enable"], true) << adapter.dump();
    EXPECT_EQ(adapter["data"]["mac"], "024842000001") << adapter.dump();
    r.mock.setPowered(r.adapter, false);
    ASSERT_TRUE(waitUntil([&] {
        adapter = r.query("queryAdapter");
        return adapter["data"]["ble_enable"] == false;
    }, 30s)) << adapter.dump();
    EXPECT_EQ(adapter["data"]["mac"], "") << "no radio, no Bluetooth address";
    EXPECT_TRUE(waitUntil([&] { return r.run.log().find("BluetoothLEAdvertisementPublisher Waiting") != std::string::npos; },
                          30s));
    EXPECT_TRUE(waitUntil([&] { return r.mock.advertisements(r.adapter).empty(); }, 30s));
    r.run.stopsCleanly();
}

TEST(BluezRoads, ABlePhoneIsScannedListedAndConnectedOverTheHotspot) {
    if (const auto why = DbusTestBus::missingTools(); !why.empty()) GTEST_SKIP() << why;
    BluezRun r;
    ASSERT_TRUE(r.start()) << r.run.err();

    // The product client scans; the phone advertises (the short form: id 112233445566 and its name).
    const auto advert = hex("0401021122334455664c61726b737075722037");
    r.query("startScan");
    json all;
    std::string device;
    ASSERT_TRUE(waitUntil([&] {
        // A phone advertises a few times a second.
        std::this_thread::sleep_for(200ms);
        device = r.mock.advertise("hci0", "4A:11:22:33:44:55", kMaker, advert, -48);
        all = r.query("queryAll");
        return all["data"].is_array() && all["data"].size() == 1;
    }, 60s)) << all.dump() << r.run.log();
    EXPECT_GE(r.mock.calls(r.adapter, "StartDiscovery"), 1);
    EXPECT_EQ(all["data"][0]["id"], "112233445566");
    EXPECT_EQ(all["data"][0]["deviceName"], "Larkspur 7");

    // The phone's GATT service answers the network record as a phone that joined does.
    const auto phone = r.mock.addGattPhone(device, kProductService, kNotify, kWrite, kCancel);
    r.mock.setReplies(phone, {R"({"response_code":0,"state":0})", R"({"response_code":2,"ssid":"192.168.137.20","state":0})"});
    const json reply = r.run.call({{"cmd", "connect"}, {"args", {"112233445566"}}, {"app", "kapo"}});
    EXPECT_EQ(reply["error"], 0) << reply.dump() << r.run.log();
    EXPECT_EQ(reply["data"], "192.168.137.20");
    EXPECT_EQ(r.mock.calls(device, "Connect"), 1);
    EXPECT_EQ(r.mock.calls(phone.notify, "StartNotify"), 1);
    const auto writes = r.mock.writes(phone.write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(r.mock.writeTypes(phone.write), std::vector<std::string>{"request"});
    const json network = json::parse(writes[0], nullptr, false);
    ASSERT_TRUE(network.is_object());
    EXPECT_EQ(network["connect_mode"], "ap");
    EXPECT_EQ(network["ssid"].get<std::string>().rfind("osko_", 0), 0u);
    EXPECT_FALSE(network["psk"].get<std::string>().empty());
    EXPECT_EQ(r.run.log().find(network["psk"].get<std::string>()), std::string::npos) << "no passphrase in the log";
    r.run.stopsCleanly();
}

TEST(BluezRoads, APhoneOpeningThePcServiceIsAllowedThroughLinkGlanceAndHandedToTheProductClient) {
    if (const auto why = DbusTestBus::missingTools(); !why.empty()) GTEST_SKIP() << why;
    BluezRun r;
    // The product client: the real LinkGlance, which answers from its allowed list, and a
    // stand-in kapo.exe.
    const fs::path kapoDir = r.run.state() / "Program Files" / "kapo";
    fs::create_directories(kapoDir);
    fs::copy_file(LINK_GLANCE_PATH, kapoDir / "LinkGlance.exe");
    installStandIn(kapoDir / "kapo.exe");
    ASSERT_EQ(r.run.reg({"add", "HKLM\\SOFTWARE\\kapo", "/v", "InstPath", "/d", kapoDir.string(), "/reg:32", "/f"}), 0);
    const fs::path allow = r.run.state() / "users" / accountName() / "AppData" / "Roaming" / "LinkGlance";
    fs::create_directories(allow);
    std::ofstream(allow / "allow_devices", std::ios::binary) << "A100\r\n";
    ASSERT_TRUE(r.start()) << r.run.err();

    // The service offers its RFCOMM service through BlueZ.
    std::optional<BluezMock::Profile> profile;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& p : r.mock.profiles()) {
            if (p.uuid == kPcService) profile = p;
        }
        return profile.has_value();
    }, 60s)) << r.run.log();
    EXPECT_EQ(profile->options.at("Name").get<std::string>(), "osko Wendle Service");
    EXPECT_EQ(profile->options.at("Role").get<std::string>(), "server");

    // A phone connects: BlueZ hands the service's profile its end of the link.
    PhoneEnd phone{r.mock.incomingPhone(r.adapter + "/dev_A1_00_00_00_00_01", kPcService)};
    ASSERT_GE(phone.fd, 0);
    timeval tv{90, 0};
    ::setsockopt(phone.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Versions, then the connection request; the user's consent comes from LinkGlance's list.
    ASSERT_TRUE(phone.send(tvl(1, R"({"appsource":3,"max":15,"min":1,"version":1})")));
    auto frame = phone.frame();
    ASSERT_TRUE(frame) << r.run.log();
    EXPECT_EQ(frame->first, 1);
    json request{{"connect_mode", "ap"}, {"host_id", "A10000000001"}, {"hostname", "larkspur"},
                 {"open_id", ""},        {"username", ""}};
    ASSERT_TRUE(phone.send(tvl(2, request.dump())));
    ASSERT_TRUE(waitUntil([&] { return r.run.log().find("enter QtAgree handler") != std::string::npos; }, 90s))
        << r.run.log();
    frame = phone.frame();
    ASSERT_TRUE(frame) << r.run.log();
    EXPECT_EQ(frame->first, 2);
    const json network = json::parse(frame->second, nullptr, false);
    EXPECT_EQ(network["connect_mode"], "ap") << "the network the PC opened";

    // The phone joined and answers with its address; the product client is started with it.
    request["phone_ip"] = "192.168.137.30";
    request["extra_info"] = "{}";
    request.erase("connect_mode");
    ASSERT_TRUE(phone.send(tvl(2, request.dump())));
    const auto argv = standInStart(r.run.state(), "kapo.exe");
    ASSERT_FALSE(argv.empty()) << r.run.log();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--h=192.168.137.30"), argv.end());
    std::string seq = "0";
    for (const auto& a : argv) {
        if (a.rfind("--seq=", 0) == 0) seq = a.substr(6);
    }
    EXPECT_EQ(r.run.call({{"event", "reportNFCConnectResult"}, {"args", {0, std::stoi(seq)}}})["error"], 0);
    frame = phone.frame();
    ASSERT_TRUE(frame) << r.run.log();
    EXPECT_EQ(frame->first, 0) << "the PC lets the phone go once the client has it";
    ::close(phone.fd);
    r.run.stopsCleanly();
}
