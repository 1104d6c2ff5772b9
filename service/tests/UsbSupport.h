#pragma once

// A simulated PC for the USB tests: the PC suite installed (its prompt, toast and client programs
// are the stand-in program), a console user "alice", the real command server with a Worker, a
// fake PC suite server, a usage-event collector, a wall clock the test sets, the USB watchers
// started, and simulated phones plugged in through the simulated USB bus (or, made with realUsb,
// this machine's own USB backends for the phones of an emulated bus).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AdbWatcher.h"
#include "CountingProcesses.h"
#include "DemoPhones.h"
#include "LocalHttpSupport.h"
#include "LoopbackSockets.h"
#include "MsgServer/MsgServer.h"
#include "MtpWatcher.h"
#include "Sqlite3/DatabaseContent.h"
#include "StartRecord.h"
#include "TestPlatform.h"
#include "UsbAllowedWindow.h"
#include "UsbFastConnection.h"
#include "Worker.h"
#include "platform/registry.h"
#include "platform/sim_sessions.h"
#include "platform/sim_world.h"
#include "platform/usb.h"
#include "platform/utf.h"

namespace usbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
namespace demo = platform::testing::demo;
using platform::testing::readFile;
using platform::testing::waitUntil;

// The host name of the simulated PC, and its wall clock (set by the test; the steady time is real).
class UsbMachineFacts final : public platform::ISystemInfo, public platform::IClock {
public:
    platform::CallResult osVersion(platform::OsVersionInfo& out) override {
        out = {10, 0, 19045, 3803};
        return platform::CallResult::success();
    }
    platform::CallResult hostName(std::string& out) override {
        std::lock_guard lock(mutex_);
        out = host_;
        return platform::CallResult::success();
    }
    std::int64_t steadyNowMs() const override { return real_.steadyNowMs(); }
    std::chrono::system_clock::time_point wallNow() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    void setWall(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mutex_);
        wall_ = t;
    }
    void setHost(std::string host) {
        std::lock_guard lock(mutex_);
        host_ = std::move(host);
    }

private:
    platform::SystemClock real_;
    mutable std::mutex mutex_;
    std::string host_ = "DESKTOP-USB1";
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

// A local calendar time as a wall-clock instant.
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A phone's DeviceInfo: the maker's phone offering the fast connection.
inline platform::mtp::DeviceInfo phoneInfo(const std::string& model, const std::string& serial) {
    platform::mtp::DeviceInfo info;
    info.standardVersion = 100;
    info.vendorExtensionId = 6;
    info.vendorExtensionVersion = 100;
    info.vendorExtensionDesc = "microsoft.com: 1.0; android.com: 1.0;";
    info.operationsSupported = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0xEA78};
    info.eventsSupported = {0x4002, 0x4003};
    info.devicePropertiesSupported = {0xD401, 0xD402};
    info.playbackFormats = {0x3000, 0x3001};
    info.manufacturer = "osko";
    info.model = model;
    info.deviceVersion = "4.2.0";
    info.serialNumber = serial;
    return info;
}

// SHA-256 as lower-case hex, computed here on its own.
inline std::string sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// The digest that ends a phone's verify string: SHA-256 of the time and the phone's own texts.
inline std::string verifyDigest(const platform::mtp::DeviceInfo& info, const std::string& time) {
    return sha256(time + info.vendorExtensionDesc + info.manufacturer + info.model + info.deviceVersion +
                  info.serialNumber);
}

// The text of an MTP String of the data the PC sent; nullopt when the bytes are not one whole
// MTP String (count byte, that many UTF-16LE units, the last one zero, nothing after).
inline std::optional<std::string> mtpStringText(const std::vector<std::uint8_t>& data) {
    if (data.size() < 3) return std::nullopt;
    const std::size_t count = data[0];
    if (data.size() != 1 + 2 * count || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 1; i + 2 < data.size(); i += 2) units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return platform::utf::utf16ToUtf8(units);
}

struct UsbPc : ::testing::Test {
    // realUsb: the PC's USB backends are this machine's own (udev and libusb), for the phones of a
    // USB testbed; otherwise the simulated bus only.
    explicit UsbPc(bool realUsb = false) : realUsb_(realUsb) {}
    const bool realUsb_;
    UsbMachineFacts facts;
    localhttp::FakeHttpPeer suite{[](const localhttp::FakeHttpPeer::Seen&) {
        return localhttp::FakeHttpPeer::Answer{200, R"({"code":"000000","data":{"isConnectBusy":false}})"};
    }};
    platform::testing::UdpEndpoint usage = platform::testing::UdpEndpoint::open();
    platform::testing::TestPlatform machine;  // lends its real process layer to the test's platform
    CountingProcesses processes{machine.platform().processes};
    platform::testing::TestPlatform tp{[this](platform::PlatformHost& h) {
        h.useProcesses(processes);
        h.useSystemInfo(facts);
        h.useClock(facts);
        h.editSettings().portCommand = 0;
        h.editSettings().portTarnbox = suite.port();
        h.editSettings().portUsage = usage.port;
    }, [this](platform::Settings& settings) { settings.realUsb = realUsb_; }};
    platform::sim::SimWorld& world = tp.host().simWorld();
    fs::path suiteDir = tp.stateDir() / "Program Files" / "tarnbox";
    fs::path kapoDir = tp.stateDir() / "Program Files" / "kapo";
    fs::path appData = tp.stateDir() / "suite data";
    fs::path roaming = tp.stateDir() / "users" / "alice" / "AppData" / "Roaming";
    fs::path records = tp.stateDir() / "records";
    fs::path release = tp.stateDir() / "release";
    osko::Worker worker;
    std::unique_ptr<MsgServer> server;
    std::uint16_t port = 0;
    // Two phones of the maker at two ports of bus 1, without USB debugging.
    const platform::sim::SimUsbDevice phoneA{.deviceName = "1-2", .name = "Phone A"};
    const platform::sim::SimUsbDevice phoneB{.deviceName = "1-3", .name = "Phone B"};
    osko::AdbWatcher adbWatcher;
    osko::MtpWatcher mtpWatcher{&worker};
    std::vector<int> started;

    void SetUp() override {
        // The prompt's wait is process-wide: each test starts with the service's own (a test
        // that shortens it sets it itself), and TearDown leaves it so for the next one.
        usbAllowedWindow().setTimings({});
        auto& sessions = world.sessions();
        sessions.configure(tp.stateDir(), "alice");
        fs::create_directories(records);
        sessions.setUserEnvironment("alice", "ARGV_RECORDER_OUT", records.string());
        // Every program stays open until the test ends (a prompt stays until it is closed).
        sessions.setUserEnvironment("alice", "ARGV_RECORDER_HOLD", release.string());
        DatabaseContent::releaseInstance();
        setRegistryText("SOFTWARE\\tarnbox", "AppData", appData.string());
        makeConfigDb("insert into user values(1, 'n', 'a', 'p', 'open-1', 'tok-1', 'abcdefghij');");
        installSuite();
        setSuiteRunning(true);
        server = std::make_unique<MsgServer>(&worker);
        ASSERT_TRUE(server->Start());
        const auto p = server->waitUntilListening(10s);
        ASSERT_TRUE(p);
        port = *p;
        ASSERT_TRUE(adbWatcher.start());
        ASSERT_TRUE(mtpWatcher.start());
    }

    void TearDown() override {
        // The phones still plugged in leave while the watchers run, as they would when the PC
        // shuts down: the removals take their records and prompts with them. The process-wide
        // list of fast-connection phones and the prompt then start empty for the next test.
        unplugAll();
        EXPECT_TRUE(attemptsDone());
        EXPECT_TRUE(UsbFastConnection::mtpDevice().empty());
        mtpWatcher.stop();
        adbWatcher.stop();
        server.reset();
        worker.stop();
        std::ofstream(release).put('x');
        for (int pid : started) {
            EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 30s));
        }
        DatabaseContent::releaseInstance();
        usbAllowedWindow().setTimings({});
    }

    // Pulls out every USB interface still present, the debug interfaces first.
    void unplugAll() {
        auto& notifications = world.deviceNotifications();
        for (const auto cls : {platform::usb::kAdbInterfaceClass, platform::usb::kMtpInterfaceClass}) {
            platform::CallResult r;
            for (const auto& device : notifications.presentInterfaces(std::string(cls), r)) {
                notifications.unplug(std::string(cls), device.id);
            }
        }
    }

    void setRegistryText(const std::string& keyPath, const std::string& name, const std::string& value) {
        const platform::RegKey key{platform::RegHive::LocalMachine, keyPath, platform::RegView::Wow64_32};
        auto& reg = tp.platform().registry;
        ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(reg.setValue(key, name, platform::RegType::String, platform::regStringBytes(value)),
                  platform::RegStatus::Ok);
    }
    static void install(const fs::path& file) {
        fs::create_directories(file.parent_path());
        if (!fs::exists(file)) fs::copy_file(ARGV_RECORDER_PATH, file);
    }
    void installSuite() {
        install(suiteDir / "tarnbox.exe");
        install(suiteDir / "brimlet.exe");
        install(suiteDir / "LinkGlance" / "LinkGlance.exe");
        setRegistryText("SOFTWARE\\tarnbox", "InstPath", suiteDir.string());
    }
    void uninstallSuite() {
        const platform::RegKey key{platform::RegHive::LocalMachine, "SOFTWARE\\tarnbox", platform::RegView::Wow64_32};
        tp.platform().registry.deleteValue(key, "InstPath");
    }
    void installKapo() {
        install(kapoDir / "kapo.exe");
        setRegistryText("SOFTWARE\\kapo", "InstPath", kapoDir.string());
    }
    // The installed "tarnbox.exe" runs as the user, or not.
    void setSuiteRunning(bool running) {
        processes.setList(running ? std::vector<platform::ProcessEntry>{{1, 0, "init"},
                                                                        runningProgram(77, suiteDir / "tarnbox.exe")}
                                  : std::vector<platform::ProcessEntry>{{1, 0, "init"}});
    }
    void makeConfigDb(const std::string& sql) {
        const fs::path db = appData / "tarnbox" / "database" / "Config.db";
        fs::create_directories(db.parent_path());
        fs::remove(db);
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        char* err = nullptr;
        const std::string all = "create table user(id, name, avatar, phone, openid, token, account);"
                                "create table softwareset(id, openid, lang, storageDir);" +
                                sql;
        ASSERT_EQ(sqlite3_exec(handle, all.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_close(handle);
    }
    // The suite's answer to "/isConnectBusy": free, or busy with a device type and status.
    void setSuiteBusy(const std::string& deviceType, const std::string& status) {
        const std::string answer =
            deviceType.empty() ? std::string(R"({"code":"000000","data":{"isConnectBusy":false}})")
                               : nlohmann::json{{"code", "000000"},
                                                {"data", {{"isConnectBusy", true}, {"deviceType", deviceType}, {"linkGlance", status}}}}
                                     .dump();
        suite.setScript([answer](const localhttp::FakeHttpPeer::Seen& seen) {
            return localhttp::FakeHttpPeer::Answer{200, seen.uri.rfind("/isConnectBusy", 0) == 0 ? answer
                                                                                                  : R"({"code":"000000"})"};
        });
    }

    // A phone offering the fast connection (or as the test changes it), plugged in.
    std::shared_ptr<platform::sim::SimMtpPhone> plugPhone(const platform::sim::SimUsbDevice& device,
                                                           const platform::mtp::DeviceInfo& info) {
        auto phone = world.usbBus().mtpPhone(device);
        phone->setDeviceInfo(info);
        if (std::find(info.operationsSupported.begin(), info.operationsSupported.end(), 0xEA78) !=
            info.operationsSupported.end()) {
            phone->offerFastConnection();
        }
        world.usbBus().plug(device);
        return phone;
    }

    fs::path recordOf(const std::string& program) const { return records / (program + ".json"); }
    // How the program was last started; the record is taken away for the next start.
    nlohmann::json nextStart(const std::string& program) {
        const auto rec = platform::testing::startRecord(recordOf(program));
        EXPECT_TRUE(rec.is_object()) << program << " was not started";
        if (rec.is_object()) fs::remove(recordOf(program));
        if (rec.is_object()) started.push_back(rec["pid"].get<int>());
        return rec;
    }
    Args nextArgv(const std::string& program) {
        const auto rec = nextStart(program);
        return rec.is_object() ? rec["argv"].get<Args>() : Args{};
    }
    std::string linkGlance() const { return (suiteDir / "LinkGlance" / "LinkGlance.exe").string(); }
    // The consent prompt's command line for a model.
    Args promptArgv(const std::string& model, const std::string& type = "phone") const {
        return {linkGlance(), "0", model, "386525", "", "0", type};
    }

    // A command to the real command server, as the suite's programs send it; the reply's JSON text.
    std::string command(const std::string& name) {
        const std::string body = nlohmann::json{{"event", name}, {"args", nlohmann::json::array()}}.dump();
        const auto reply = localhttp::rawExchange(
            port, localhttp::httpRequest("POST", std::to_string(body.size()) + "#" + body, {"Connection: close"}));
        const auto hash = reply.body.find('#');
        return hash == std::string::npos ? reply.body : reply.body.substr(hash + 1);
    }
    // Waits until a consent prompt waits for its answer, then answers it.
    std::string answerPrompt(const std::string& name) {
        EXPECT_TRUE(waitUntil([] { return usbAllowedWindow().waiting(); }, 30s));
        return command(name);
    }
    // Plugs in a phone that offers the fast connection and refuses its prompt: it stays recorded.
    std::shared_ptr<platform::sim::SimMtpPhone> plugAndRefuse(const platform::sim::SimUsbDevice& device,
                                                               const std::string& model, const std::string& serial) {
        auto phone = plugPhone(device, phoneInfo(model, serial));
        nextStart("LinkGlance.exe");
        answerPrompt("UsbRefuse");
        EXPECT_TRUE(attemptsDone());
        return phone;
    }
    bool attemptsDone() { return waitUntil([] { return UsbFastConnection::attemptsIdle(); }, 60s); }

    // The verify strings the phone was sent (the data of each 0xEA78 it took).
    static std::vector<std::string> verifyStrings(const platform::sim::SimMtpPhone& phone) {
        std::vector<std::string> sent;
        for (const auto& r : phone.requests()) {
            if (r.code != 0xEA78) continue;
            sent.push_back(mtpStringText(r.data).value_or("<not an MTP String>"));
        }
        return sent;
    }
    static bool asked(const platform::sim::SimMtpPhone& phone) {
        const auto r = phone.requests();
        return std::any_of(r.begin(), r.end(), [](const auto& q) { return q.code == 0x1001; });
    }
    bool logged(std::string_view text) { return tp.debugOutput().contains(text); }
};

}  // namespace usbtest
