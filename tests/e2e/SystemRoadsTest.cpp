// The built harboService on the machine's system services instead of a simulated world: a
// private system bus with the mocks of BlueZ, NetworkManager and wpa_supplicant, and logind, the
// service told of it through DBUS_SYSTEM_BUS_ADDRESS. The phones act only through the mocks: a BLE
// phone scanned and connected over GATT, handed the hotspot NetworkManager opened; a phone opening
// the PC's RFCOMM service, allowed through the real LinkGlance started for the mock session's
// user and handed to the product client; the user logging on and off; the service's stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <sstream>

#include <sdbus-c++/sdbus-c++.h>

#include "BluezMock.h"
#include "DbusTestBus.h"
#include "LogindMock.h"
#include "ServiceRun.h"
#include "WifiMocks.h"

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

std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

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

// The service on the test's bus, with the machine's own USB devices and adapters kept out, and the
// test's account given a home in the test's folder (the service writes nothing into the real one).
struct SystemRoads : ::testing::Test {
    // The bus listens where a test may start another one once it ended (the bus coming back).
    TempDir busFolder;
    DbusTestBus bus{DbusTestBus::Options{busFolder.path() / "system_bus_socket"}};
    ServiceRun run{false};
    // The user at the PC: the test's own account (nobody when the test runs as root: no program
    // is started for a session of root's).
    const std::pair<std::uint32_t, std::string> account = sessionAccount();
    fs::path home = run.giveAccountAHome(account.first);
    // The system services of a desktop PC (startSystemServices).
    std::optional<LogindMock> logind;
    std::optional<BluezMock> bluez;
    std::optional<NmMock> nm;
    std::optional<WpaMock> wpa;
    std::string adapter;  // BlueZ's adapter object
    std::string wifi;     // NetworkManager's Wi-Fi device

    void SetUp() override {
        run.env()["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
        run.env()["HARBO_USB"] = "none";
    }
    // logind without sessions, BlueZ with the PC's adapter (powered), NetworkManager with a Wi-Fi
    // device and a wired internet connection, wpa_supplicant with its P2P device.
    void startSystemServices() {
        logind.emplace(bus);
        bluez.emplace(bus);
        adapter = bluez->addAdapter("hci0", kPcBluetoothAddress);
        nm.emplace(bus);
        wifi = nm->addWifiDevice("wifi0", "wlan0", 30, "02:48:42:00:00:31");
        nm->addInternet("eth0");
        wpa.emplace(bus);
    }
    // The network record handed to a phone names the access point NetworkManager was asked to run
    // on the Wi-Fi device: the service's profile (its name and passphrase, a shared IPv4 network),
    // activated there.
    void expectHotspot(const json& network) {
        std::string profile;
        const auto settings = nm->settingsOf(kHotspotUuid, &profile);
        ASSERT_FALSE(settings.empty()) << "no hotspot profile";
        EXPECT_EQ(settings.at("802-11-wireless").at("mode").get<std::string>(), "ap");
        const auto ssid = settings.at("802-11-wireless").at("ssid").get<std::vector<std::uint8_t>>();
        EXPECT_EQ(std::string(ssid.begin(), ssid.end()), network.value("ssid", ""));
        EXPECT_EQ(nm->passphraseOf(profile), network.value("psk", ""));
        EXPECT_EQ(settings.at("ipv4").at("method").get<std::string>(), "shared");
        const auto activations = nm->calls(NmMock::kPath, "ActivateConnection");
        ASSERT_FALSE(activations.empty());
        EXPECT_EQ(activations.back().at(0).get<sdbus::ObjectPath>(), profile);
        EXPECT_EQ(activations.back().at(1).get<sdbus::ObjectPath>(), wifi);
    }
    json query(const std::string& cmd) { return run.call({{"cmd", cmd}, {"args", json::array()}, {"app", "kapo"}}); }
    // The BLE road's phone (id 112233445566) scanned and listed, its GATT service answering as a
    // phone that joined; its device object.
    std::string blePhoneListed() {
        const auto advert = hex("0401021122334455664c61726b737075722037");
        query("startScan");
        json all;
        std::string device;
        const bool listed = waitUntil([&] {
            std::this_thread::sleep_for(200ms);
            device = bluez->advertise("hci0", "4A:11:22:33:44:55", kMaker, advert, -48);
            all = query("queryAll");
            return all["data"].is_array() && all["data"].size() == 1;
        }, 60s);
        EXPECT_TRUE(listed) << all.dump() << run.log();
        const auto phone = bluez->addGattPhone(device, kProductService, kNotify, kWrite, kCancel);
        bluez->setReplies(phone, {R"({"response_code":0,"state":0})", R"({"response_code":2,"ssid":"192.168.137.20","state":0})"});
        return device;
    }
    // A connect under way while `hung` answers nothing: the command API answers at once (heartBeat
    // and 20 "queryAdapter" at the same time, from what the service keeps), and the stop does not
    // wait for the daemon: the connect is answered as cancelled and the service ends while the
    // daemon still hangs. `reached` is the connect's line before its call to the daemon, `call`
    // the member of that call.
    // The stop's speed is not what is judged (a sanitizer build's exit on a busy machine takes
    // seconds by itself), but why the daemon's call ended:
    // - BlueZ's GATT requests wait up to 30 s, so an end within half of that did not wait one out;
    // - NetworkManager's reads wait up to 2 s, which a busy machine's stop alone may take: this run
    //   lengthens them to a minute (HARBO_WIFI_READ_MS), beyond the 30 s the stop is given, so the
    //   read under way can only have been ended by the stop ("…: the service stops"), never have
    //   run out of time ("no answer in time"), however slow the machine. The service is stopped
    //   once the bus has handed the call to the paused daemon (the line comes before it, and a
    //   stop sent then may end the connect before its call), and the command API is asked while
    //   the daemon hangs before the connect.
    void aHungDaemonHoldsUpNeitherTheCommandApiNorTheStop(const std::string& hung, const std::string& reached,
                                                          const std::string& call) {
        const bool shortReads = hung == NmMock::kService;
        startSystemServices();
        if (shortReads) run.env()["HARBO_WIFI_READ_MS"] = "60000";
        ASSERT_TRUE(run.start()) << run.err();
        ASSERT_TRUE(waitUntil([&] { return query("queryAdapter")["data"]["ble_enable"] == true; }, 60s)) << run.log();
        blePhoneListed();
        bus.pauseMock(hung);
        const auto handed = bus.watchCalls(hung);
        const auto commandApiAnswers = [&] {
            const auto asked = std::chrono::steady_clock::now();
            std::vector<std::future<json>> answers;
            for (int i = 0; i < 20; ++i) answers.push_back(std::async(std::launch::async, [&] { return query("queryAdapter"); }));
            answers.push_back(std::async(std::launch::async, [&] {
                return run.call({{"event", "heartBeat"}, {"args", json::array({0})}});
            }));
            for (auto& a : answers) {
                ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
                EXPECT_EQ(a.get()["error"], 0);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the command API waited for " << hung;
        };
        if (shortReads) commandApiAnswers();
        const std::size_t before = countOf(run.log(), reached);
        auto connecting = std::async(std::launch::async, [&] {
            return run.call({{"cmd", "connect"}, {"args", {"112233445566"}}, {"app", "kapo"}});
        });
        ASSERT_TRUE(logShows(reached, before + 1)) << run.log();
        ASSERT_TRUE(waitUntil([&] { return handed->calls(call) > 0; }, 60s))
            << "no " << call << " to " << hung << "\n" << run.log();
        ASSERT_EQ(connecting.wait_for(0ms), std::future_status::timeout) << "the connect did not wait for " << hung;
        if (!shortReads) commandApiAnswers();

        const auto status = run.signalAndWait(SIGTERM, shortReads ? 30s : 15s);
        ASSERT_TRUE(status.has_value()) << "the stop waited for " << hung << "\n" << run.log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        const std::string log = run.log();
        const auto stopAt = log.find("OnStop  ...");
        ASSERT_NE(stopAt, std::string::npos) << log;
        EXPECT_NE(log.find("OnStop end ...", stopAt), std::string::npos);
        if (shortReads) {
            // A failure the bus's stop made ends its line with the bus's reason.
            bool cut = false;
            std::istringstream lines(log.substr(stopAt));
            for (std::string line; std::getline(lines, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                cut = cut || line.ends_with(": the service stops");
            }
            EXPECT_TRUE(cut) << "the call to " << hung << " was not ended by the stop\n" << log;
        }
        bus.resumeMock(hung);
        ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
        const json answer = connecting.get();
        EXPECT_EQ(answer["error"], kCancelled) << answer.dump();
    }
    bool logShows(const std::string& text, std::size_t times = 1) {
        return waitUntil([&] { return countOf(run.log(), text) >= times; }, 60s);
    }
};

}  // namespace

TEST_F(SystemRoads, ALogonAndALogoffFromLogindReachTheServiceAndItStopsCleanly) {
    startSystemServices();
    ASSERT_TRUE(run.start()) << run.err();
    // logind is the sessions' service. Its first answer may miss the start's bound on a busy
    // machine (the start never waits longer for it): the report then says it is asked again, and
    // the logon below shows that it was.
    const std::string named = "system service for user sessions: logind (org.freedesktop.login1)";
    const std::string late = "org.freedesktop.login1 (logind) is on the system bus but did not answer in time";
    ASSERT_TRUE(run.sessionsReported()) << run.log();
    ASSERT_GT(countOf(run.log(), named) + countOf(run.log(), late), 0u) << run.log();
    // Answered in time, logind costs no warning (late, its lines say it is asked again).
    if (countOf(run.log(), named) > 0) {
        EXPECT_EQ(linesStartingWith(run.err(), "user sessions: "), 0u) << run.err();
    }
    EXPECT_EQ(run.err().find("claiming to come from"), std::string::npos) << run.err();

    // The user logs on at the console: the service deletes old logs and asks the center anew.
    MockSession session;
    session.id = "2";
    session.uid = account.first;
    session.user = account.second;
    session.display = ":1";
    logind->addSession(session);
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGON  ...")) << run.log();
    EXPECT_TRUE(logShows("notifySubscribers event is: LogOnEvent")) << run.log();

    // The screen locks and unlocks; an unlock counts as a logon again.
    logind->setSessionProperty("2", "LockedHint", true);
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOCK  ...")) << run.log();
    logind->setSessionProperty("2", "LockedHint", false);
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_UNLOCK  ...")) << run.log();

    logind->logOff("2");
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGOFF  ...")) << run.log();
    run.stopsCleanly();
    // The logon and the unlock published the event (the second line, a repeat within a minute,
    // is counted in the log by the end of the run).
    const std::string log = run.log();
    EXPECT_EQ(timesLogged(log, "notifySubscribers event is: LogOnEvent"), 2u) << log;
    // Told once each, although logind said the logoff twice (closing, then gone).
    EXPECT_EQ(log.find("WTS_SESSION_LOGOFF"), log.rfind("WTS_SESSION_LOGOFF"));
    EXPECT_EQ(log.find("WTS_SESSION_LOGON"), log.rfind("WTS_SESSION_LOGON"));
}

// A bus that another account could have put where the setting points (here its link to the test's
// bus) is refused in one line naming it and the account, and the service runs as without a bus.
// An address whose bytes would forge a line of the report (a line feed) or drive the terminal (an
// ESC) is named in that one line escaped.
TEST_F(SystemRoads, WithoutItsSystemServicesTheServiceRunsAnswersAndSaysOnceWhatItCannotDo) {
    const fs::path socket = bus.address().substr(std::string("unix:path=").size());
    TempDir links;
    struct Case {
        const char* what;
        std::string address;  // empty: a socket missing in the service's state folder, then `forged`
        std::string said;     // the one line on the bus, empty when there is none
        std::string forged;   // raw bytes after the missing socket's name
        std::string escaped;  // those bytes as the line names them: with them, said is the whole line
    };
    std::vector<Case> cases = {{"a bus without the services", bus.address(), "", "", ""},
                               {"no system bus at all", "", "system services: cannot connect to the system bus at ", "",
                                ""},
                               {"no system bus, a line feed and an ESC in its address", "", "",
                                "\nfirewall: on\x1b[2K", "%0afirewall: on%1b[2K"}};
    if (::geteuid() == 0) {
        const fs::path theirs = linkOf(socket, links.path() / "bus", 65534);
        const std::string address = "unix:path=" + theirs.string();
        cases.push_back({"the bus through another account's link", address,
                         "system services: the system bus at " + address + " is refused: " + theirs.string() +
                             ": a link of another account (uid 65534) (a system bus must be a socket that only root can "
                             "have made, its folders included)\n",
                         "", ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceRun alone(false);
        alone.giveAccountAHome();
        alone.env()["HARBO_USB"] = "none";
        const std::string noBus = (alone.state() / "no-bus").string();
        alone.env()["DBUS_SYSTEM_BUS_ADDRESS"] = c.address.empty() ? "unix:path=" + noBus + c.forged : c.address;
        const std::string said =
            c.forged.empty() ? c.said
                             : "system services: cannot connect to the system bus at unix:path=" + noBus + c.escaped +
                                   ": " + noBus + c.escaped + ": " + std::strerror(ENOENT) + "\n";
        ASSERT_TRUE(alone.start()) << alone.err();

        const json status = alone.call({{"cmd", "getSystemStatus"}, {"args", json::array()}});
        EXPECT_EQ(status["error"], 0) << status.dump();
        EXPECT_EQ(status["data"]["firewall"], false) << status.dump();
        EXPECT_TRUE(waitUntil([&] { return alone.log().find("system service for firewall: none (") != std::string::npos; }, 30s));
        EXPECT_NE(alone.log().find("system service for user sessions: none ("), std::string::npos) << alone.log();

        // Debug lines reach standard error through a batching writer: the report's last one is waited for.
        std::string err;
        EXPECT_TRUE(waitUntil([&] { return linesStartingWith(err = alone.err(), "firewall: ") > 0; }, 10s)) << err;
        EXPECT_EQ(linesStartingWith(err, "user sessions: "), 1u) << err;
        EXPECT_EQ(linesStartingWith(err, "firewall: "), 1u) << err;
        EXPECT_EQ(linesStartingWith(err, "Wi-Fi: "), 1u) << err;
        EXPECT_EQ(linesStartingWith(err, "Bluetooth: "), 1u) << err;
        EXPECT_NE(alone.log().find("system service for Bluetooth: none ("), std::string::npos) << alone.log();
        EXPECT_NE(alone.log().find("system service for Wi-Fi: none ("), std::string::npos) << alone.log();
        EXPECT_NE(err.find("no prompt or PC client is started for a user"), std::string::npos) << err;
        EXPECT_EQ(linesStartingWith(err, "system services: "), said.empty() ? 0u : 1u) << err;
        if (!said.empty()) {
            EXPECT_NE(err.find(said), std::string::npos) << err;
        }
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
        alone.stopsCleanly();
    }
}

TEST_F(SystemRoads, ThePcAdvertisesItselfAndItsRadioGoingOffReachesTheService) {
    startSystemServices();
    ASSERT_TRUE(run.start()) << run.err();

    // The advertisement upkeep registers the PC's payload under the maker's id: the PC form
    // (format 0x20, mask 1) with the adapter's address, 27 bytes.
    std::map<std::uint16_t, std::vector<std::uint8_t>> advertised;
    ASSERT_TRUE(waitUntil([&] {
        advertised = bluez->advertised(adapter);
        return advertised.count(kMaker) > 0;
    }, 60s)) << run.log();
    const auto& payload = advertised.at(kMaker);
    ASSERT_EQ(payload.size(), 27u);
    EXPECT_EQ(payload[0], 0x20);
    EXPECT_EQ(payload[1] & 0x0F, 0x01);
    EXPECT_EQ(payload[2], 0x01) << "a PC";
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin() + 3, payload.begin() + 9), hex("024842000001"));
    EXPECT_TRUE(waitUntil([&] { return run.log().find("BluetoothLEAdvertisementPublisher Started") != std::string::npos; },
                          30s));

    // The adapter as the client sees it, then the user switches the radio off (a desktop's switch):
    // bluetoothd 5.66 ends when the radio of an adapter holding an advertisement goes off, and the
    // service follows it going.
    json radio = query("queryAdapter");
    EXPECT_EQ(radio["data"]["ble_enable"], true) << radio.dump();
    EXPECT_EQ(radio["data"]["mac"], "024842000001") << radio.dump();
    bluez->setPowered(adapter, false);
    ASSERT_TRUE(waitUntil([&] {
        radio = query("queryAdapter");
        return radio["data"]["ble_enable"] == false;
    }, 30s)) << radio.dump();
    EXPECT_EQ(radio["data"]["mac"], "") << "no radio, no Bluetooth address";
    EXPECT_TRUE(waitUntil([&] { return run.log().find("BluetoothLEAdvertisementPublisher Waiting") != std::string::npos; },
                          30s));
    EXPECT_TRUE(waitUntil([&] { return !bus.hasOwner("org.bluez"); }, 30s));
    run.stopsCleanly();
}

TEST_F(SystemRoads, ABlePhoneIsScannedListedAndConnectedOverNetworkManagersHotspot) {
    startSystemServices();
    ASSERT_TRUE(run.start()) << run.err();
    ASSERT_TRUE(run.hotspotNamed()) << run.log();

    // The product client scans; the phone advertises (the short form: id 112233445566 and its name).
    const auto advert = hex("0401021122334455664c61726b737075722037");
    query("startScan");
    json all;
    std::string device;
    ASSERT_TRUE(waitUntil([&] {
        // A phone advertises a few times a second.
        std::this_thread::sleep_for(200ms);
        device = bluez->advertise("hci0", "4A:11:22:33:44:55", kMaker, advert, -48);
        all = query("queryAll");
        return all["data"].is_array() && all["data"].size() == 1;
    }, 60s)) << all.dump() << run.log();
    EXPECT_GE(bluez->calls(adapter, "StartDiscovery"), 1);
    EXPECT_EQ(all["data"][0]["id"], "112233445566");
    EXPECT_EQ(all["data"][0]["deviceName"], "Larkspur 7");

    // The phone's GATT service answers the network record as a phone that joined does.
    const auto phone = bluez->addGattPhone(device, kProductService, kNotify, kWrite, kCancel);
    bluez->setReplies(phone, {R"({"response_code":0,"state":0})", R"({"response_code":2,"ssid":"192.168.137.20","state":0})"});
    const json reply = run.call({{"cmd", "connect"}, {"args", {"112233445566"}}, {"app", "kapo"}});
    EXPECT_EQ(reply["error"], 0) << reply.dump() << run.log();
    EXPECT_EQ(reply["data"], "192.168.137.20");
    EXPECT_EQ(bluez->calls(device, "Connect"), 1);
    EXPECT_EQ(bluez->calls(phone.notify, "StartNotify"), 1);
    const auto writes = bluez->writes(phone.write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(bluez->writeTypes(phone.write), std::vector<std::string>{"request"});
    const json network = json::parse(writes[0], nullptr, false);
    ASSERT_TRUE(network.is_object());
    EXPECT_EQ(network["connect_mode"], "ap");
    EXPECT_EQ(network["ssid"].get<std::string>().rfind("osko_", 0), 0u);
    EXPECT_FALSE(network["psk"].get<std::string>().empty());
    EXPECT_EQ(run.log().find(network["psk"].get<std::string>()), std::string::npos) << "no passphrase in the log";
    // What the phone was handed is the access point NetworkManager runs on the Wi-Fi device.
    expectHotspot(network);
    run.stopsCleanly();
}

TEST_F(SystemRoads, APhoneOpeningThePcServiceIsAllowedThroughLinkGlanceInTheUsersSessionAndHandedToTheProductClient) {
    startSystemServices();
    // The product client: the real LinkGlance, which answers from its allowed list, and a
    // stand-in kapo.exe.
    const fs::path kapoDir = run.state() / "Program Files" / "kapo";
    fs::create_directories(kapoDir);
    fs::copy_file(LINK_GLANCE_PATH, kapoDir / "LinkGlance.exe");
    // The stand-in writes what it was started with where the user it runs as may write.
    installStandIn(kapoDir / "kapo.exe", kapoDir.string());
    const auto readable = platform::testing::kOpen;
    fs::permissions(run.state() / "Program Files", readable);
    fs::permissions(kapoDir, readable);
    ASSERT_EQ(::chown(kapoDir.c_str(), account.first, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(run.reg({"add", "HKLM\\SOFTWARE\\kapo", "/v", "InstPath", "/d", kapoDir.string(), "/reg:32", "/f"}), 0);
    // The user's LinkGlance settings in the user's home (the test's: the service and what it
    // starts see it as the account's home).
    const fs::path allow = home / ".config" / "LinkGlance";
    fs::create_directories(allow);
    std::ofstream(allow / "allow_devices", std::ios::binary) << "A100\r\n";
    const fs::path runtime = run.state() / "run-user";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (const fs::path& own : {home / ".config", allow, allow / "allow_devices", runtime}) {
        ASSERT_EQ(::chown(own.c_str(), account.first, static_cast<gid_t>(-1)), 0) << own;
    }
    ASSERT_TRUE(run.start()) << run.err();

    // The user sits down at the PC once the service has read who sits there: a graphical session
    // on seat0, its runtime folder the test's.
    ASSERT_TRUE(run.sessionsReported()) << run.log();
    MockSession session;
    session.id = "2";
    session.uid = account.first;
    session.user = account.second;
    session.display = ":1";
    session.runtimePath = runtime.string();
    logind->addSession(session);
    ASSERT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGON  ...")) << run.log();

    // The service offers its RFCOMM service through BlueZ.
    std::optional<BluezMock::Profile> profile;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& p : bluez->profiles()) {
            if (p.uuid == kPcService) profile = p;
        }
        return profile.has_value();
    }, 60s)) << run.log();
    EXPECT_EQ(profile->options.at("Name").get<std::string>(), "osko Wendle Service");
    EXPECT_EQ(profile->options.at("Role").get<std::string>(), "server");

    // A phone connects: BlueZ hands the service's profile its end of the link.
    PhoneEnd phone{bluez->incomingPhone(adapter + "/dev_A1_00_00_00_00_01", kPcService)};
    ASSERT_GE(phone.fd, 0);
    timeval tv{90, 0};
    ::setsockopt(phone.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Versions, then the connection request; the user's consent comes from LinkGlance's list.
    ASSERT_TRUE(phone.send(tvl(1, R"({"appsource":3,"max":15,"min":1,"version":1})")));
    auto frame = phone.frame();
    ASSERT_TRUE(frame) << run.log();
    EXPECT_EQ(frame->first, 1);
    json request{{"connect_mode", "ap"}, {"host_id", "A10000000001"}, {"hostname", "larkspur"},
                 {"open_id", ""},        {"username", ""}};
    ASSERT_TRUE(phone.send(tvl(2, request.dump())));
    ASSERT_TRUE(waitUntil([&] { return run.log().find("enter QtAgree handler") != std::string::npos; }, 90s))
        << run.log();
    frame = phone.frame();
    ASSERT_TRUE(frame) << run.log();
    EXPECT_EQ(frame->first, 2);
    const json network = json::parse(frame->second, nullptr, false);
    EXPECT_EQ(network["connect_mode"], "ap") << "the network the PC opened";
    expectHotspot(network);

    // The phone joined and answers with its address; the product client is started with it.
    request["phone_ip"] = "192.168.137.30";
    request["extra_info"] = "{}";
    request.erase("connect_mode");
    ASSERT_TRUE(phone.send(tvl(2, request.dump())));
    const auto argv = standInStart(kapoDir, "kapo.exe");
    ASSERT_FALSE(argv.empty()) << run.log();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--h=192.168.137.30"), argv.end());
    EXPECT_EQ(argv.back(), std::to_string(session.uid)) << "started as the session's user";
    std::string seq = "0";
    for (const auto& a : argv) {
        if (a.rfind("--seq=", 0) == 0) seq = a.substr(6);
    }
    EXPECT_EQ(run.call({{"event", "reportNFCConnectResult"}, {"args", {0, std::stoi(seq)}}})["error"], 0);
    frame = phone.frame();
    ASSERT_TRUE(frame) << run.log();
    EXPECT_EQ(frame->first, 0) << "the PC lets the phone go once the client has it";
    ::close(phone.fd);
    run.stopsCleanly();
}

TEST_F(SystemRoads, BlueZNotAnsweringAConnectHoldsUpNeitherTheCommandApiNorTheStop) {
    aHungDaemonHoldsUpNeitherTheCommandApiNorTheStop("org.bluez", "FromBluetoothAddressAsync", "Connect");
}

TEST_F(SystemRoads, NetworkManagerNotAnsweringHoldsUpNeitherTheCommandApiNorTheStop) {
    aHungDaemonHoldsUpNeitherTheCommandApiNorTheStop(NmMock::kService, "ap haven't opened, open now",
                                                     "GetConnectionByUuid");
}

// Every daemon hangs at the service's start (a machine still booting): the command API opens and
// answers while they do, the start-up report says which did not answer in time, and once they
// answer the service uses them: BlueZ's adapter, and the user logind had at the console all along,
// told as a logon (whoever looked at the start saw nobody).
TEST_F(SystemRoads, DaemonsHangingAtTheStartHoldNothingBackAndAreUsedOnceTheyAnswer) {
    startSystemServices();
    MockSession session;
    session.id = "2";
    session.uid = account.first;
    session.user = account.second;
    session.display = ":1";
    logind->addSession(session, false);
    const std::vector<std::string> daemons{"org.freedesktop.login1", "org.bluez", NmMock::kService, WpaMock::kService};
    for (const auto& d : daemons) bus.pauseMock(d);

    ASSERT_TRUE(run.start()) << run.err();
    EXPECT_EQ(run.call({{"event", "heartBeat"}, {"args", json::array({0})}})["error"], 0);
    EXPECT_EQ(query("queryAdapter")["data"]["ble_enable"], false);
    EXPECT_TRUE(logShows("system service for Bluetooth: none (BlueZ (org.bluez) is on the system bus but did not "
                         "answer in time"))
        << run.log();
    EXPECT_TRUE(logShows("system service for user sessions: none (org.freedesktop.login1 (logind) is on the system "
                         "bus but did not answer in time"))
        << run.log();
    EXPECT_NE(run.log().find("system service for Wi-Fi: NetworkManager"), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("WTS_SESSION_LOGON"), std::string::npos) << run.log();

    for (const auto& d : daemons) bus.resumeMock(d);
    EXPECT_TRUE(waitUntil([&] { return query("queryAdapter")["data"]["ble_enable"] == true; }, 60s)) << run.log();
    EXPECT_TRUE(logShows("OnSessionChange WTS_SESSION_LOGON  ...")) << run.log();
    EXPECT_TRUE(waitUntil([&] { return bluez->advertised(adapter).count(kMaker) > 0; }, 60s)) << run.err();
    run.stopsCleanly();
}

// The system bus ends under the running service (an upgrade restarting it): the service keeps
// answering, with no Bluetooth adapter, and once a bus is back where it was, it connects again and
// picks its daemons up: the adapter, the PC's advertisement and its RFCOMM service registered again.
TEST_F(SystemRoads, TheBusGoingAwayIsAStateAndTheServicePicksItsDaemonsUpWhenItIsBack) {
    startSystemServices();
    ASSERT_TRUE(run.start()) << run.err();
    ASSERT_TRUE(waitUntil([&] { return bluez->advertised(adapter).count(kMaker) > 0; }, 60s)) << run.log();
    ASSERT_EQ(query("queryAdapter")["data"]["ble_enable"], true);

    bus.endDaemon();
    logind.reset();
    bluez.reset();
    nm.reset();
    wpa.reset();
    ASSERT_TRUE(waitUntil([&] { return query("queryAdapter")["data"]["ble_enable"] == false; }, 30s)) << run.log();
    EXPECT_EQ(run.call({{"event", "heartBeat"}, {"args", json::array({0})}})["error"], 0);
    // Debug lines reach standard error through a batching writer: wait for them rather than
    // expecting them the moment the state they explain is seen.
    EXPECT_TRUE(waitUntil([&] { return run.err().find("system bus: the connection was lost") != std::string::npos; }, 10s))
        << run.err();

    // The new bus comes up beside the old one's place with its daemons, then takes that place, as
    // a restarted system bus is there with its daemons already on it.
    DbusTestBus back(DbusTestBus::Options{busFolder.path() / "coming_bus_socket"});
    LogindMock logindBack(back);
    BluezMock bluezBack(back);
    const std::string adapterBack = bluezBack.addAdapter("hci0", kPcBluetoothAddress);
    NmMock nmBack(back);
    nmBack.addWifiDevice("wifi0", "wlan0", 30, "02:48:42:00:00:31");
    nmBack.addInternet("eth0");
    WpaMock wpaBack(back);
    fs::rename(busFolder.path() / "coming_bus_socket", busFolder.path() / "system_bus_socket");
    ASSERT_TRUE(waitUntil([&] { return query("queryAdapter")["data"]["ble_enable"] == true; }, 60s)) << run.log();
    EXPECT_TRUE(waitUntil([&] { return run.err().find("system bus: connected again") != std::string::npos; }, 10s))
        << run.err();
    EXPECT_TRUE(waitUntil([&] { return bluezBack.advertised(adapterBack).count(kMaker) > 0; }, 60s)) << run.log();
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& p : bluezBack.profiles()) {
            if (p.uuid == kPcService) return true;
        }
        return false;
    }, 60s)) << run.log();
    run.stopsCleanly();
}
