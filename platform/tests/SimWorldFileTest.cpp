/*
 * Checks how a JSON description of a PC is loaded into the simulated world and how unusable ones
 * are refused. Loading takes text directly or a file, and for a file the path leading to it is
 * vetted as well. Each refusal returns false with an error that points at the cause. Loading only
 * prepares the scripted phones; they touch files once start() is called. Several tests plant
 * pipes, folders, links or foreign files to check that boundary.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "PlantedPlaces.h"
#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "platform/sim_world.h"
#include "platform/sim_world_file.h"

namespace {

// The delimiter "json" is needed because the text itself contains a closing parenthesis followed
// by a quote, after "Area Network", which would end a plain raw string. Backslashes stay as
// written, so the doubled ones reach the parser and become single there. The "dropTarget" key
// shows that an unknown key at the top level is tolerated, unlike one inside "bluetooth".
const char* kWorld = R"json({
  "bluetooth": {"address": "A4:C3:F0:11:22:33", "radio": "off", "lmpVersion": 11, "hardwareIds": ["USB\\VID_0BDA&PID_8771"]},
  "adapters": [
    {"name": "{pan}", "description": "Bluetooth Device (Personal Area Network)", "type": "ethernet",
     "mac": "A4:C3:F0:11:22:33", "up": false},
    {"name": "{wifi}", "description": "Demo Wi-Fi 6 Adapter 160MHz", "type": "wifi",
     "mac": "A4:C3:F0:11:22:34", "ipv4": ["192.168.3.25/24"]}
  ],
  "wlan": {"radio": true, "interfaces": [
    {"guid": "{w1}", "description": "Demo Wi-Fi 6 Adapter 160MHz", "connection": {"profile": "Home", "channel": 6}}]},
  "firewall": {"currentProfile": "public", "public": false},
  "hotspot": {"ssid": "Desk hotspot", "passphrase": "desk-pass-1", "band": "5GHz", "on": true},
  "phones": [{"name": "Demo Phone", "behaviour": "busy",
              "ble": {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "04010211223344556677"}}],
  "dropTarget": "left to the areas that read it"
})json";

}  // namespace

TEST(SimWorldFile, SetsUpThePc) {
    platform::testing::TestPlatform tp;
    platform::testing::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(dir.path() / "world.json") << kWorld;
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldFile(tp.host().simWorld(), dir.path() / "world.json", error)) << error;
    auto& p = tp.platform();

    std::optional<platform::BluetoothAdapterInfo> adapter;
    ASSERT_TRUE(p.bluetooth.getDefaultAdapter(adapter));
    ASSERT_TRUE(adapter);
    // The address is read with its first byte as the most significant, so A4:C3:F0:11:22:33
    // becomes 0xA4C3F0112233.
    EXPECT_EQ(adapter->address, 0xA4C3F0112233u);
    // The world's text names none of these abilities, so they are defaults. The adapter is also
    // found although its radio is off.
    EXPECT_TRUE(adapter->lowEnergySupported && adapter->centralRoleSupported && adapter->classicSupported);
    EXPECT_EQ(tp.host().simWorld().bluetooth().radioState(), platform::RadioState::Off);

    std::vector<platform::AdapterInfo> adapters;
    ASSERT_EQ(p.adapters.listAdapters(adapters), 0u);
    ASSERT_EQ(adapters.size(), 2u);
    // The first adapter says "up": false. The second leaves the key out and is expected to be Up,
    // which is the default.
    EXPECT_EQ(adapters[0].status, platform::AdapterStatus::Down);
    EXPECT_EQ(adapters[1].type, platform::AdapterType::Wifi);
    // The prefix length 24 becomes a mask of 24 one bits, that is three full bytes: 255.255.255.0.
    EXPECT_EQ(adapters[1].ipv4.at(0).maskText(), "255.255.255.0");
    EXPECT_EQ(adapters[1].status, platform::AdapterStatus::Up);

    platform::WlanConnectionInfo conn;
    ASSERT_EQ(p.wlan.queryCurrentConnection("{w1}", conn), 0u);
    EXPECT_EQ(conn.profileName, "Home");
    // The connection gives only a profile, and its name serves as the network name too.
    EXPECT_EQ(conn.ssid, "Home");

    // Starts as true so that the false expected below must have come from the query. The current
    // profile is "public", and that one is switched off.
    bool on = true;
    ASSERT_TRUE(p.firewall.currentProfileEnabled(on));
    EXPECT_FALSE(on);

    std::shared_ptr<platform::ITetheringManager> hotspot;
    ASSERT_TRUE(p.tethering.managerForInternetConnection(hotspot));
    platform::TetheringState state{};
    ASSERT_TRUE(hotspot->operationalState(state));
    // The hotspot is on as soon as the world is loaded, without a start request or a transition.
    EXPECT_EQ(state, platform::TetheringState::On);
    platform::AccessPointConfiguration config;
    ASSERT_TRUE(hotspot->currentAccessPointConfiguration(config));
    EXPECT_EQ(config.ssid, "Desk hotspot");
    EXPECT_EQ(config.passphrase, "desk-pass-1");
    EXPECT_EQ(config.band, platform::TetheringBand::FiveGigahertz);
    // The phone is there, and playing: it stops with the world.
    EXPECT_EQ(tp.host().simWorld().scriptedPhones().size(), 1u);
}

TEST(SimWorldFile, RejectsWhatItCannotUse) {
    // Each row pairs a faulty world with a fragment that must occur somewhere in the error, so the
    // wording around it may change. Many values lie just outside a limit, such as 65536 where
    // 65535 is the highest. The misspelt "adress" is the fault under test and must stay misspelt.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"[1]", "a JSON object"},
        {"{", "not JSON"},
        {R"({"bluetooth": {"address": "A4:C3:F0:11:22"}})", "6 bytes"},
        {R"({"bluetooth": {"radio": "sideways"}})", "on, off or disabled"},
        {R"({"bluetooth": {"adress": "A4:C3:F0:11:22:33"}})", "unknown key \"adress\""},
        {R"({"bluetooth": {"lmpVersion": 300}})", "0 to 255"},
        {R"({"adapters": [{"description": "x"}]})", "\"name\" is required"},
        {R"({"adapters": [{"name": "a", "ipv4": ["10.0.0.300"]}]})", "bad IPv4 address"},
        {R"({"adapters": [{"name": "a", "type": "token-ring"}]})", "ethernet, wifi or other"},
        {R"({"adapters": {"name": "a"}})", "must be an array"},
        {R"({"wlan": {"radio": "yes"}})", "wrong type"},
        {R"({"wlan": {"radio": false, "interfaces": [{"guid": "{1}", "connection": {"profile": "x"}}]}})",
         "needs the radio on"},
        {R"({"firewall": {"currentProfile": "home"}})", "domain, private or public"},
        {R"({"hotspot": {"band": "60GHz"}})", "auto, 2.4GHz, 5GHz or 6GHz"},
        {R"({"hotspot": {"startDelayMs": -5}})", "not negative"},
        {R"({"phones": {"name": "a"}})", "must be an array"},
        {R"({"phones": [{"ble": {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "00"}}]})", "\"name\" is required"},
        {R"({"phones": [{"name": "a"}]})", "takes no road (ble, classic, lan, usb, remembered)"},
        {R"({"phones": [{"name": "a", "usb": {"plugged": true}}]})", "phones[].usb: unknown key \"plugged\""},
        {R"({"phones": [{"name": "a", "usb": {"deviceName": "usb1"}}]})", "bus-port name"},
        {R"({"phones": [{"name": "a", "usb": {"deviceName": "1-2/../3"}}]})", "bus-port name"},
        {R"({"phones": [{"name": "a", "usb": {"mtp": false}}]})", "has no interface"},
        {R"({"phones": [{"name": "a", "usb": {"mtp": false, "adb": true, "fastConnection": true}}]})",
         "\"fastConnection\" runs over MTP"},
        {R"({"phones": [{"name": "a", "usb": {"vendorId": 65536}}]})", "\"vendorId\" is 0 to 65535"},
        {R"({"phones": [{"name": "a", "usb": {"pluggedInAfterMs": -1}}]})", "\"pluggedInAfterMs\" is 0 to 3600000"},
        {R"({"phones": [{"name": "a", "usb": {"behaviour": "sulky"}}]})",
         "phones[].usb: the phone \"a\" has the unknown \"behaviour\" \"sulky\" (accepts, busy, refuses or silent)"},
        {R"({"phones": [{"name": "a", "usb": {"plugAgainFile": "relative/file"}}]})",
         "\"plugAgainFile\" is the absolute path of a file: \"relative/file\""},
        {R"({"phones": [{"name": "a", "usb": {"plugAgainFile": "/tmp/"}}]})", "\"plugAgainFile\" is the absolute path"},
        {R"({"phones": [{"name": "a", "usb": {"deviceInfo": {"imei": "1"}}}]})",
         "phones[].usb.deviceInfo: unknown key \"imei\""},
        {R"({"phones": [{"name": "a", "usb": {"deviceInfo": {"model": 7}}}]})", "\"model\" has the wrong type"},
        {R"({"phones": [{"name": "a", "usb": {"deviceName": "1-2"}}, {"name": "b", "usb": {"deviceName": "1-2"}}]})",
         "two phones at \"1-2\""},
        {R"({"phones": [{"name": "Tab 2", "behaviour": "grumpy", "lan": {"address": "127.0.0.3"}}]})",
         "phones[]: the phone \"Tab 2\" has the unknown \"behaviour\" \"grumpy\""},
        {R"({"phones": [{"name": "a", "ble": {"address": "A1:B2:C3:D4:E5:F6"}}]})", "\"advertisement\" is required"},
        {R"({"phones": [{"name": "a", "ble": {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "0g"}}]})",
         "hex digits in pairs"},
        {R"({"phones": [{"name": "a", "ble": {"advertisement": "00"}}]})", "\"address\" is required"},
        {R"({"phones": [{"name": "a", "ble": {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "00", "service": "x"}}]})",
         "braced GUID"},
        {R"({"phones": [{"name": "a", "ble": {"address": "A1:B2:C3:D4:E5:F6", "advertisement": "00", "everyMs": 0}}]})",
         "\"everyMs\" is 10 to 3600000"},
        {R"({"phones": [{"name": "a", "classic": {"address": "A1:B2:C3:D4:E5:F6", "network": "5G"}}]})",
         "hotspot or wifiDirect"},
        {R"({"phones": [{"name": "a", "classic": {"address": "A1:B2:C3:D4:E5:F6", "appsource": 4}}]})",
         "\"appsource\" is 1 to 3"},
        {R"({"phones": [{"name": "a", "classic": {"address": "A1:B2:C3:D4:E5:F6", "asksAgainWhenBusy": -1}}]})",
         "\"asksAgainWhenBusy\" is 0 to 100"},
        {R"({"phones": [{"name": "a", "lan": {"address": "127.0.0.300"}}]})", "is an IPv4 address"},
        {R"({"phones": [{"name": "a", "lan": {"address": "127.0.0.3", "lanPort": 0}}]})", "\"lanPort\" is 1 to 65535"},
        {R"({"phones": [{"name": "a", "lan": {"address": "127.0.0.3", "advert": []}}]})", "\"advert\" must be an object"},
        {R"({"phones": [{"name": "a", "remembered": {"openId": "o"}}]})", "\"address\" is an IPv4 address"},
        {R"({"phones": [{"name": "a", "remembered": {"address": "127.0.0.3"}}]})", "\"openId\" is required"},
        {R"({"phones": [{"name": "a", "remembered": {"address": "127.0.0.3", "openId": "o", "port": 70000}}]})",
         "\"port\" is 1 to 65535"},
        {R"({"phones": [{"name": "a", "remembered": {"address": "127.0.0.3", "openId": "o", "asksToConnectAfterMs": -1}}]})",
         "\"asksToConnectAfterMs\" is 0 to 3600000"},
        {R"({"phones": [{"name": "a", "remembered": {"address": "127.0.0.3", "openId": "o", "asks": true}}]})",
         "unknown key \"asks\""},
        {R"({"phones": [{"name": "a", "remembered": {"address": "127.0.0.3", "openId": "o", "behaviour": "sulks"}}]})",
         "accepts, busy, refuses or silent"},
        {R"({"phones": [{"name": "a", "lan": {"address": "127.0.0.3"}, "remembered": {"address": "127.0.0.3", "openId": "o"}}]})",
         "listens on one address and port for lan and remembered"},
        {R"({"phoneReport": "/nonexistent/folder/report.jsonl"})", "cannot open the phones' report"},
    };
    for (const auto& c : cases) {
        // A new world for each row, so that settings applied before a refusal cannot influence the
        // next one.
        platform::testing::TestPlatform tp;
        std::string error;
        EXPECT_FALSE(platform::sim::loadSimWorldText(tp.host().simWorld(), c.text, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
    platform::testing::TestPlatform tp;
    std::string error;
    EXPECT_FALSE(platform::sim::loadSimWorldFile(tp.host().simWorld(), "/nonexistent/world.json", error));
    // rfind with position 0 can match only at the start, so this checks a prefix. The error names
    // /nonexistent rather than the file, because the folder is the first part of the path that
    // cannot be found.
    EXPECT_EQ(error.rfind("HARBO_SIM_WORLD /nonexistent/world.json is refused: /nonexistent: No such file", 0), 0u) << error;
}

// A pipe (or any other file that is no regular one) planted at the report's name is refused at
// once: opening it must not wait for a reader.
TEST(SimWorldFile, APhoneReportThatIsNoRegularFileIsRefusedWithoutWaiting) {
    platform::testing::TestPlatform tp;
    const std::filesystem::path fifo = tp.stateDir() / "phones.jsonl";
    // Opening a pipe for writing normally blocks until someone opens it for reading, and here
    // nobody does.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Built with the JSON library so that the path is quoted and escaped properly.
    const std::string text = nlohmann::json{{"phoneReport", fifo.string()}}.dump();
    // A promise hands over the result because a future can be waited for with a time limit, which
    // a plain join() cannot.
    std::promise<std::pair<bool, std::string>> done;
    auto result = done.get_future();
    std::thread load([&] {
        std::string error;
        const bool ok = platform::sim::loadSimWorldText(tp.host().simWorld(), text, error);
        done.set_value({ok, error});
    });
    // Ten seconds only separates an answer from a hang; a load that refuses the pipe does not use
    // them up.
    const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        // Lets a load that waits for a reader go, so the test ends.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The reading end stays open until the load has finished. Closed earlier, it would leave a
        // load that is still writing with a pipe without a reader.
        load.join();
        if (reader >= 0) ::close(reader);
    } else {
        load.join();
    }
    // Comes after the join in both branches: a failed ASSERT leaves the function, and destroying a
    // thread that is still joinable would end the whole test program.
    ASSERT_TRUE(answered) << "the load waited for a reader of the pipe";
    // Does not block, since the result is known to be ready by now.
    const auto [ok, error] = result.get();
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("cannot open the phones' report"), std::string::npos) << error;

    // A folder at the report's name is the second kind of non-regular file, and it must be refused
    // as well.
    const std::filesystem::path folder = tp.stateDir() / "a-folder";
    std::filesystem::create_directories(folder);
    std::string folderError;
    EXPECT_FALSE(platform::sim::loadSimWorldText(tp.host().simWorld(),
                                                 nlohmann::json{{"phoneReport", folder.string()}}.dump(), folderError));
}

namespace {

namespace fs = std::filesystem;
using platform::testing::PlantedPlaces;

}  // namespace

// Whatever a world says, its phones take away and write files as the process's account: a world
// that another account could change, or steer the way to, is refused before anything is read
// from it, and so is one that names a file to take away or write in a folder of another account's
// or through its link. One line names the file and the account at fault; root's files stay as
// they were. Root's own world, through root's own link, is taken.
TEST(SimWorldFile, AWorldAnotherAccountCouldChangeOrSteerIsRefused) {
    // Giving files to another account takes root's rights, so the effective user decides whether
    // this test can be set up.
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "files, folders and links of another account");
    // Must come before the table, whose initialisers write the world files into these places.
    PlantedPlaces p;
    // Building a row writes its world file, with the given plugAgainFile, phoneReport and owner (0
    // is root). Rows with a comma expression write the file through its real folder and then yield
    // the path through a link, so only the way to it differs. In the first three rows the world
    // itself is refused; the later refusals begin with the world's path followed by what it names,
    // which means that the world was read. Each file has its own letter, so no row overwrites
    // another's.
    const struct {
        const char* what;
        fs::path world;
        std::string refused;  // the error begins with it; empty: taken
    } cases[] = {
        {"a world file of the other account's", PlantedPlaces::world(p.roots / "a.json", p.kept, p.report, PlantedPlaces::kOtherAccount),
         "HARBO_SIM_WORLD " + (p.roots / "a.json").string() + " is refused: " + (p.roots / "a.json").string() +
             ": a file of another account (uid 65534) (it must be a file that only root can change)"},
        {"root's world in the other account's folder", PlantedPlaces::world(p.theirs / "b.json", p.kept, p.report, 0),
         "HARBO_SIM_WORLD " + (p.theirs / "b.json").string() + " is refused: " + p.theirs.string() +
             ": it belongs to another account (uid 65534)"},
        {"root's world through the other account's link",
         (PlantedPlaces::world(p.roots / "c.json", p.kept, p.report, 0), p.link / "c.json"),
         "HARBO_SIM_WORLD " + (p.link / "c.json").string() + " is refused: " + p.link.string() +
             ": a link of another account (uid 65534)"},
        {"a plugAgainFile through the other account's link",
         PlantedPlaces::world(p.roots / "d.json", p.link / "kept", p.report, 0),
         (p.roots / "d.json").string() + ": phones[].usb: the \"plugAgainFile\" " + (p.link / "kept").string() +
             " is refused: " + p.link.string() + ": a link of another account (uid 65534)"},
        {"a plugAgainFile in the other account's folder",
         PlantedPlaces::world(p.roots / "e.json", p.theirs / "plug", p.report, 0),
         (p.roots / "e.json").string() + ": phones[].usb: the \"plugAgainFile\" " + (p.theirs / "plug").string() +
             " is refused: " + p.theirs.string() + ": it belongs to another account (uid 65534)"},
        {"a phoneReport through the other account's link",
         PlantedPlaces::world(p.roots / "f.json", p.kept, p.link / "phones.jsonl", 0),
         (p.roots / "f.json").string() + ": cannot open the phones' report " + (p.link / "phones.jsonl").string() + ": " +
             p.link.string() + ": a link of another account (uid 65534)"},
        {"a phoneReport in the other account's folder",
         PlantedPlaces::world(p.roots / "g.json", p.kept, p.theirs / "phones.jsonl", 0),
         (p.roots / "g.json").string() + ": cannot open the phones' report " + (p.theirs / "phones.jsonl").string() + ": " +
             p.theirs.string() + ": it belongs to another account (uid 65534)"},
        {"root's own world through root's own link",
         (PlantedPlaces::world(p.roots / "h.json", p.roots / "plug", p.roots / "own.jsonl", 0), p.ownLink / "h.json"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::testing::TestPlatform tp;
        std::string error;
        const bool loaded = platform::sim::loadSimWorldFile(tp.host().simWorld(), c.world, error);
        // An empty expected error stands for a world that must load, so one comparison covers both
        // kinds of row.
        EXPECT_EQ(loaded, c.refused.empty()) << error;
        if (!c.refused.empty()) {
            // A prefix test again: the error must begin with the expected text, and may go on
            // after it.
            EXPECT_EQ(error.rfind(c.refused, 0), 0u) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
        // Checked after each row, the accepted one included, so that a change to root's files is
        // reported with the row that caused it.
        EXPECT_TRUE(p.untouched());
    }
    // Refusing a report must also mean that no empty file was created at its name.
    EXPECT_FALSE(fs::exists(p.theirs / "phones.jsonl"));
}

// Loading a world plays none of it: no file is taken away or written until the run starts the
// phones, which it does once it knows that it starts.
TEST(SimWorldFile, LoadingPlaysNothingUntilTheRunStartsThePhones) {
    platform::testing::TestPlatform tp;
    const fs::path plugAgain = tp.stateDir() / "plug-again";
    const fs::path report = tp.stateDir() / "phones.jsonl";
    // Creates an empty file. Its later disappearance is the sign that the phone has begun to play.
    std::ofstream(plugAgain).close();
    // Owned by whoever runs the test, so the ownership check accepts the world with or without
    // root's rights.
    const fs::path world = PlantedPlaces::world(tp.stateDir() / "world.json", plugAgain, report, ::geteuid());
    std::string error;
    ASSERT_TRUE(platform::sim::loadSimWorldFile(tp.host().simWorld(), world, error)) << error;
    // Both effects are checked right after loading: the report has not been created, and the file
    // to take away is still there.
    EXPECT_FALSE(fs::exists(report));
    EXPECT_TRUE(fs::exists(plugAgain));

    // start() returns the error as text, and an empty text means that the phones were started.
    EXPECT_EQ(tp.host().simWorld().scriptedPhones().start(), "");
    // The phones play after start() has returned and in real time, so their effects are polled
    // for, with a limit of 20 seconds.
    EXPECT_TRUE(platform::testing::waitUntil([&] { return !fs::exists(plugAgain); }, std::chrono::seconds(20)));
    // Waited for separately, because the file may be gone before the "plugged" line has been
    // written to the report.
    EXPECT_TRUE(platform::testing::waitUntil(
        [&] { return platform::testing::readFile(report).find("\"plugged\"") != std::string::npos; },
        std::chrono::seconds(20)));
    // Checks the very beginning of the report: its first entry must open with the "pid" key, ahead
    // of what the phones add.
    EXPECT_EQ(platform::testing::readFile(report).rfind("{\"pid\":", 0), 0u) << platform::testing::readFile(report);
}
