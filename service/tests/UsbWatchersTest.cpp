#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "UsbSupport.h"

using namespace usbtest;
using platform::sim::SimUsbDevice;

namespace {

// A phone that is a pad, and the suite not running: the toast, not the prompt.
struct UsbToast : UsbPc {
    fs::path recordFile = roaming / "tarnbox" / "usbDeviceConfig.json";

    void SetUp() override {
        UsbPc::SetUp();
        setSuiteRunning(false);
        facts.setWall(localTime(2026, 5, 6, 10, 0, 0));
    }
    std::string brimlet() const { return (suiteDir / "brimlet.exe").string(); }
    // Plugs the phone in, lets its attempt end and pulls it out again.
    void plugOnce(const SimUsbDevice& device, const std::string& model = demo::kModel) {
        auto phone = plugPhone(device, phoneInfo(model, "SN1"));
        ASSERT_TRUE(waitUntil([&] { return asked(*phone); }, 30s));
        ASSERT_TRUE(attemptsDone());
        EXPECT_TRUE(verifyStrings(*phone).empty());
        world.usbBus().unplug(device);
    }
    nlohmann::json records() const { return nlohmann::json::parse(readFile(recordFile), nullptr, false); }
    std::optional<std::string> datagram() {
        const auto d = usage.receive(5s);
        return d ? std::optional<std::string>(d->bytes) : std::nullopt;
    }
    static Args toastArgv(const std::string& program, bool pad) {
        const std::string what = pad ? "平板" : "手机";
        return {program, "-t", "在电脑轻松管理" + what + "文件", "-m",
                "使用Tarnbox轻松连接" + what + "，可查看、管理" + what + "文件，便捷传输" + what + "文件到电脑",
                "-appID", "com.osko.tarnbox", "-md", "5"};
    }
};

}  // namespace

TEST_F(UsbToast, AtMostOnceADayPerPhoneWithItsUsageEvent) {
    plugOnce(phoneA);
    EXPECT_EQ(nextArgv("brimlet.exe"), toastArgv(brimlet(), false));
    const auto created = std::chrono::duration_cast<std::chrono::milliseconds>(
                             localTime(2026, 5, 6, 10, 0, 0).time_since_epoch())
                             .count();
    EXPECT_EQ(datagram(), R"({"createTime":)" + std::to_string(created) +
                              R"(,"eventID":"R688|10249","isDayReport":0,"pType":0,"value":{"finish":1}})");
    EXPECT_EQ(readFile(recordFile),
              nlohmann::json::array({{{"deviceId", phoneA.mtpInterfaceId()}, {"updateTime", "2026-05-06"}}}).dump());
    // The toast instead of the prompt.
    EXPECT_FALSE(fs::exists(recordOf("LinkGlance.exe")));

    // The same day: nothing.
    facts.setWall(localTime(2026, 5, 6, 23, 59, 0));
    plugOnce(phoneA);
    EXPECT_FALSE(fs::exists(recordOf("brimlet.exe")));
    EXPECT_FALSE(datagram());

    // Another phone the same day gets its own; the first record stays first.
    plugOnce(phoneB, "Demo Pad 11");
    EXPECT_EQ(nextArgv("brimlet.exe"), toastArgv(brimlet(), true));
    EXPECT_TRUE(datagram());
    EXPECT_EQ(records(), nlohmann::json::array({{{"deviceId", phoneA.mtpInterfaceId()}, {"updateTime", "2026-05-06"}},
                                                 {{"deviceId", phoneB.mtpInterfaceId()}, {"updateTime", "2026-05-06"}}}));

    // The next day the first phone's record is renewed and it has its toast again.
    facts.setWall(localTime(2026, 5, 7, 0, 0, 1));
    plugOnce(phoneA);
    EXPECT_EQ(nextArgv("brimlet.exe"), toastArgv(brimlet(), false));
    EXPECT_TRUE(datagram());
    EXPECT_EQ(records(), nlohmann::json::array({{{"deviceId", phoneA.mtpInterfaceId()}, {"updateTime", "2026-05-07"}},
                                                 {{"deviceId", phoneB.mtpInterfaceId()}, {"updateTime", "2026-05-06"}}}));
    // Only ids and dates are kept, in a file of the user's only.
    struct stat st {};
    ASSERT_EQ(::stat(recordFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UsbToast, ARecordFileThatIsNoListOfRecordsIsWrittenAnew) {
    const std::string fresh =
        nlohmann::json::array({{{"deviceId", phoneA.mtpInterfaceId()}, {"updateTime", "2026-05-06"}}}).dump();
    const struct {
        const char* what;
        std::string content;
        std::string after;  // what the file holds afterwards
    } cases[] = {
        {"empty list", "[]", fresh},
        {"null", "null", fresh},
        {"not JSON", "{\"deviceId\":", fresh},
        {"empty file", "", fresh},
        {"an object", R"({"deviceId":"x"})", fresh},
        {"odd entries are kept", R"([7,{"deviceId":5},{"other":"y","deviceId":"z","updateTime":"2020-01-01"}])",
         R"([7,{"deviceId":5},{"other":"y","deviceId":"z","updateTime":"2020-01-01"},)" + fresh.substr(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(recordFile.parent_path());
        std::ofstream(recordFile, std::ios::trunc) << c.content;
        plugOnce(phoneA);
        EXPECT_EQ(nextArgv("brimlet.exe"), toastArgv(brimlet(), false));
        EXPECT_TRUE(datagram());
        EXPECT_EQ(readFile(recordFile), c.after);
    }
}

TEST_F(UsbToast, ALinkPlantedInTheUsersFolderIsNotFollowed) {
    const fs::path target = tp.stateDir() / "elsewhere.json";
    std::ofstream(target) << "[]";
    fs::create_directories(recordFile.parent_path());
    fs::create_symlink(target, recordFile);
    plugOnce(phoneA);
    // The link is not opened: the file counts as unreadable (not as missing), so nothing is written.
    EXPECT_TRUE(logged("UsbDeviceConfig file read failed!"));
    EXPECT_FALSE(logged("UsbDeviceConfig file write failed!"));
    EXPECT_EQ(readFile(target), "[]");
    EXPECT_FALSE(fs::exists(recordOf("brimlet.exe")));  // no toast when its record cannot be kept
    EXPECT_FALSE(datagram());

    // A linked folder is not followed either.
    fs::remove(recordFile);
    fs::remove(recordFile.parent_path());
    const fs::path folder = tp.stateDir() / "other-folder";
    fs::create_directories(folder);
    fs::create_directory_symlink(folder, recordFile.parent_path());
    plugOnce(phoneA);
    EXPECT_TRUE(fs::is_empty(folder));
}

// A record file far larger than any list of records (one a user grew to fill the service's memory)
// is not read: it counts as unreadable, so it stays as it is and the phone gets no toast.
TEST_F(UsbToast, ARecordFileLargerThanItsFormatNeedsIsNotRead) {
    std::string big = "[";
    for (int i = 0; big.size() < 2 * 1024 * 1024; ++i) {
        big += R"({"deviceId":"other-phone-)" + std::to_string(i) + R"(","updateTime":"2026-05-06"},)";
    }
    big.back() = ']';
    fs::create_directories(recordFile.parent_path());
    std::ofstream(recordFile, std::ios::binary) << big;
    plugOnce(phoneA);
    EXPECT_TRUE(logged("UsbDeviceConfig file read failed!"));
    EXPECT_FALSE(fs::exists(recordOf("brimlet.exe")));
    EXPECT_FALSE(datagram());
    EXPECT_EQ(readFile(recordFile), big);
}

TEST_F(UsbToast, RecordsOfPhonesPluggedAtOnceAreAllKept) {
    // Several toasts' read-change-write take turns: none overwrites another's record.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] { readUsbDeviceConfigAndLaunchToast("phone-" + std::to_string(i), "phone"); });
    }
    for (auto& t : threads) t.join();
    const auto r = records();
    ASSERT_TRUE(r.is_array());
    EXPECT_EQ(r.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(waitUntil([&] { return datagram().has_value(); }, 30s));
    }
    // The stand-in toasts all stay until the end; their records are overwritten by each other.
    fs::remove(recordOf("brimlet.exe"));
}

// ---- the debug interface starts a PC client ----

namespace {

struct AdbArrival : UsbPc {
    // Product names come from the device: quotes, a switch of its own, a trailing backslash.
    const SimUsbDevice phone{.deviceName = "2-1", .name = R"(Demo "60" --fake=1 x\)", .adb = true};
    fs::path configJson = roaming / "tarnbox" / "config.json";

    void writeConfig(const std::string& text) {
        fs::create_directories(configJson.parent_path());
        std::ofstream(configJson, std::ios::trunc) << text;
    }
    void setAutoStart(std::uint32_t value) {
        const platform::RegKey key{platform::RegHive::Users, "alice\\SOFTWARE\\osko\\kapo"};
        ASSERT_EQ(tp.platform().registry.createKey(key), platform::RegStatus::Ok);
        ASSERT_EQ(tp.platform().registry.setValue(key, "isUsbAutoStart", platform::RegType::Dword,
                                                  platform::regDwordBytes(value)),
                  platform::RegStatus::Ok);
    }
    // The phone arrives and leaves; the number of programs its arrival started (the watcher
    // starts them on the arrival's own thread).
    int arrive() {
        const int before = processes.starts.load();
        world.usbBus().plug(phone);
        world.usbBus().unplug(phone);
        EXPECT_TRUE(attemptsDone());
        return processes.starts.load() - before;
    }
};

}  // namespace

TEST_F(AdbArrival, ThePcSuiteStartsWithUsbWhenItsSettingAsks) {
    setSuiteRunning(false);
    // No config file: the cached setting stays false.
    EXPECT_EQ(arrive(), 0);

    writeConfig(R"({"usbAutoOpenTarnbox":true,"other":1})");
    EXPECT_EQ(arrive(), 1);
    const auto start = nextStart("tarnbox.exe");
    EXPECT_EQ(start["argv"].get<Args>(),
              (Args{(suiteDir / "tarnbox.exe").string(), "--h=127.0.0.1", "--n=" + phone.name, "--seq=-1", "--m=", "--i=",
                    "--a=false", "--account=", "--usb"}));
    EXPECT_EQ(start["uid"].get<unsigned>(), ::getuid());

    // Running: nothing is started.
    setSuiteRunning(true);
    EXPECT_EQ(arrive(), 0);

    // A file that does not say true or false keeps the cached value.
    setSuiteRunning(false);
    const struct {
        const char* text;
        bool starts;
    } cases[] = {{"not json", true}, {R"({"usbAutoOpenTarnbox":"true"})", true}, {R"({"usbAutoOpenTarnbox":false})", false},
                 {"{}", false}, {"[true]", false}, {R"({"usbAutoOpenTarnbox":true})", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeConfig(c.text);
        // A new last-write time, even within the same second.
        fs::last_write_time(configJson, fs::last_write_time(configJson) + std::chrono::milliseconds(5));
        EXPECT_EQ(arrive(), c.starts ? 1 : 0);
        if (c.starts) nextStart("tarnbox.exe");
    }
}

TEST_F(AdbArrival, WithoutTheSuiteTheProductClientStartsWhenTheUserSwitchedItOn) {
    uninstallSuite();
    EXPECT_EQ(arrive(), 0);  // not installed, not switched on
    setAutoStart(1);
    EXPECT_EQ(arrive(), 0);  // switched on, not installed
    installKapo();
    EXPECT_EQ(arrive(), 1);
    EXPECT_EQ(nextArgv("kapo.exe"),
              (Args{(kapoDir / "kapo.exe").string(), "--h=127.0.0.1", "--n=" + phone.name, "--seq=-1", "--usb"}));
    setAutoStart(0);
    EXPECT_EQ(arrive(), 0);
}

TEST_F(AdbArrival, TheCachedSettingComparesTheWholeLastWriteTime) {
    setSuiteRunning(false);
    writeConfig(R"({"usbAutoOpenTarnbox":true})");
    const auto first = fs::last_write_time(configJson);
    EXPECT_TRUE(adbWatcher.setting().refresh());
    // Rewritten to false with the same time of day a day later: a change all the same.
    writeConfig(R"({"usbAutoOpenTarnbox":false})");
    fs::last_write_time(configJson, first + std::chrono::hours(24));
    EXPECT_FALSE(adbWatcher.setting().refresh());
    // Rewritten with the very same time: taken as unchanged, the cached value stays.
    writeConfig(R"({"usbAutoOpenTarnbox":true})");
    fs::last_write_time(configJson, first + std::chrono::hours(24));
    EXPECT_FALSE(adbWatcher.setting().refresh());
    // Each watcher has its own copy.
    EXPECT_TRUE(mtpWatcher.setting().refresh());
}

// The suite's settings file holds a few keys: one far larger is not read, and the cached value stays.
TEST_F(AdbArrival, ASettingsFileLargerThanItsFormatNeedsIsNotRead) {
    setSuiteRunning(false);
    writeConfig(R"({"usbAutoOpenTarnbox":true,"padding":")" + std::string(2 * 1024 * 1024, 'p') + R"("})");
    EXPECT_FALSE(adbWatcher.setting().refresh());
    EXPECT_EQ(arrive(), 0);
}

TEST_F(AdbArrival, APhonePresentAtTheStartCountsAsArrived) {
    adbWatcher.stop();
    setSuiteRunning(false);
    writeConfig(R"({"usbAutoOpenTarnbox":true})");
    world.usbBus().plug(phone);
    EXPECT_FALSE(fs::exists(recordOf("tarnbox.exe")));
    ASSERT_TRUE(adbWatcher.start());
    EXPECT_EQ(nextArgv("tarnbox.exe")[0], (suiteDir / "tarnbox.exe").string());
}

TEST(MtpWatcherIds, OneCompositeDeviceHasOneInstancePiece) {
    const std::string mtp = R"(\\?\USB#VID_1234&PID_5678&MI_00#7&1a2b3c4d&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33})";
    const struct {
        std::string adb;
        bool same;
    } cases[] = {
        {R"(\\?\USB#VID_1234&PID_5678&MI_01#7&1a2b3c4d&0&0001#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b})", true},
        {R"(\\?\USB#VID_1234&PID_5678&MI_01#7&1a2b3c4e&0&0001#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b})", false},
        {R"(\\?\USB#VID_1234&PID_5678&MI_01#7&1A2B3C4D&0&0001#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b})", false},
        {R"(\\?\USB#VID_1234&PID_5678&MI_01#7&1a2b3c4d&0#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b})", false},  // 3 fields
        {R"(\\?\USB#VID_1234&PID_5678&MI_01#7&1a2b3c4d&0&0001)", false},                                      // 3 pieces
        {R"(\\?\USB#VID_1234&PID_5678&MI_01#7&1a2b3c4d&0&0001#{f72fe0d4}#x)", false},                         // 5 pieces
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(osko::MtpWatcher::isSameUsbDevice(mtp, c.adb), c.same) << c.adb;
    // The ids of this machine's interfaces: the bus-port name is the instance piece.
    const SimUsbDevice device{.deviceName = "1-2.3", .adb = true};
    EXPECT_TRUE(osko::MtpWatcher::isSameUsbDevice(device.mtpInterfaceId(), device.adbInterfaceId()));
    EXPECT_FALSE(osko::MtpWatcher::isSameUsbDevice(device.mtpInterfaceId(),
                                                   SimUsbDevice{.deviceName = "1-2.4", .adb = true}.adbInterfaceId()));

    using V = std::vector<std::string>;
    EXPECT_EQ(osko::MtpWatcher::split("a#b##c#", "#"), (V{"a", "b", "", "c", ""}));
    EXPECT_EQ(osko::MtpWatcher::split("a::b", "::"), (V{"a", "b"}));
    EXPECT_EQ(osko::MtpWatcher::split("abc", ""), (V{"abc"}));
    EXPECT_EQ(osko::MtpWatcher::split("", "#"), (V{""}));
}
