#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "ChildProcess.h"
#include "CharboServiceWin7Module.h"
#include "TestPlatform.h"
#include "UdevProbe.h"
#include "platform/registry.h"
#include "platform/sim_sessions.h"
#include "platform/sim_world.h"

using platform::RegHive;
using platform::RegStatus;
using platform::RegType;
using platform::testing::readFile;
using platform::testing::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The service running (as a service: its messages go to the event log) on a simulated PC whose
// console user is "alice"; the stand-in client is installed as kapo.exe in the service's folder,
// whose path holds a blank.
struct Win7Service : ::testing::Test {
    platform::testing::TestPlatform tp;
    platform::sim::SimWorld& world = tp.host().simWorld();
    fs::path folder = tp.stateDir() / "Program Files" / "launcher";
    fs::path records = tp.stateDir() / "records";
    CharboServiceWin7Module module;
    std::thread serviceThread;
    int exitCode = -1;

    void SetUp() override {
        world.sessions().configure(tp.stateDir(), "alice");
        world.sessions().setUserEnvironment("alice", "ARGV_RECORDER_OUT", records.string());
        fs::create_directories(folder);
        fs::create_directories(records);
        fs::copy_file(ARGV_RECORDER_PATH, folder / "kapo.exe");
        module.setProgramFolder(folder.string());
        auto& reg = tp.platform().registry;
        const platform::RegKey appId{RegHive::ClassesRoot,
                                     std::string("AppID\\") + CharboServiceWin7Module::kAppId};
        ASSERT_EQ(reg.createKey(appId), RegStatus::Ok);
        ASSERT_EQ(reg.setValue(appId, "LocalService", RegType::String, platform::regStringBytes("harboServiceWin7")),
                  RegStatus::Ok);
    }
    void TearDown() override { stop(); }

    void run() {
        serviceThread = std::thread([this] { exitCode = module.WinMain({}); });
        ASSERT_TRUE(waitUntil([&] { return logged("Service started/resumed"); }, 20s));
    }
    void stop() {
        if (!serviceThread.joinable()) return;
        EXPECT_EQ(module.HandlerEx(CharboServiceWin7Module::kStop, 0), 0u);
        serviceThread.join();
    }
    bool logged(const std::string& text) {
        const auto texts = tp.eventLog().texts();
        return std::find(texts.begin(), texts.end(), "harboServiceWin7: " + text) != texts.end();
    }
    void setSwitch(const std::function<void(platform::IRegistry&, const platform::RegKey&)>& write) {
        auto& reg = tp.platform().registry;
        const platform::RegKey key{RegHive::Users, "alice\\SOFTWARE\\osko\\kapo"};
        ASSERT_EQ(reg.createKey(key), RegStatus::Ok);
        write(reg, key);
    }
    // A phone with USB debugging on: its debug interface arrives (beside its MTP interface).
    platform::sim::SimUsbDevice phone{.deviceName = "1-4", .name = "Phone B", .adb = true};
    void plug() { world.usbBus().plug(phone); }
    void unplug() { world.usbBus().unplug(phone); }
    fs::path record() const { return records / "kapo.exe.json"; }
};

}  // namespace

TEST_F(Win7Service, ThePrivilegeLineTellsWhetherTheUsersProgramsCanStartAsTheUser) {
    run();
    EXPECT_TRUE(logged("InitializeSecurity"));
    const bool root = ::geteuid() == 0;
    EXPECT_TRUE(logged(root ? "enable privilege success" : "Can't enable privilege"));
    EXPECT_FALSE(logged(root ? "Can't enable privilege" : "enable privilege success"));
}

TEST_F(Win7Service, EveryAdbArrivalStartsTheClientWhenTheUserSwitchedItOn) {
    setSwitch([](platform::IRegistry& reg, const platform::RegKey& key) {
        ASSERT_EQ(reg.setValue(key, "isUsbAutoStart", RegType::Dword, platform::regDwordBytes(1)), RegStatus::Ok);
    });
    run();
    for (int arrival = 0; arrival < 2; ++arrival) {
        unplug();
        plug();
        ASSERT_TRUE(waitUntil([&] { return fs::exists(record()); }, 20s)) << arrival;
        const auto r = nlohmann::json::parse(readFile(record()));
        EXPECT_EQ(r["argv"], (std::vector<std::string>{(folder / "kapo.exe").string(), "--h=127.0.0.1", "--n=USB", "--usb"}));
        fs::remove(record());
    }
    EXPECT_TRUE(logged("DBT_DEVICEARRIVAL  ..."));
    EXPECT_TRUE(logged("isAutoStartEnable true  ..."));
    EXPECT_TRUE(tp.debugOutput().contains("Device Arrival\n"));
    // Other interface classes and removals start nothing.
    world.deviceNotifications().plug("{00000000-0000-0000-0000-000000000001}", {"other", "Other"});
    unplug();
    EXPECT_TRUE(logged("DBT_DEVICEREMOVECOMPLETE  ..."));
    stop();
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(logged("Service stopped"));
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Win7Service, AnySwitchButDwordOneStartsNothingAndTheKeysAreMade) {
    const struct {
        const char* what;
        std::function<void(platform::IRegistry&, const platform::RegKey&)> write;
        const char* line;
    } cases[] = {
        {"missing", nullptr, "query isUsbAutoStart error = 2 \n"},
        {"0", [](auto& reg, const auto& key) { reg.setValue(key, "isUsbAutoStart", RegType::Dword, platform::regDwordBytes(0)); },
         "query isUsbAutoStart sucess 0 \n"},
        {"2", [](auto& reg, const auto& key) { reg.setValue(key, "isUsbAutoStart", RegType::Dword, platform::regDwordBytes(2)); },
         "query isUsbAutoStart sucess 2 \n"},
        {"text", [](auto& reg, const auto& key) { reg.setValue(key, "isUsbAutoStart", RegType::String, platform::regStringBytes("1")); },
         "query isUsbAutoStart error = 13 \n"},
    };
    run();
    auto& reg = tp.platform().registry;
    const platform::RegKey osko{RegHive::Users, "alice\\SOFTWARE\\osko"};
    const platform::RegKey kapo{RegHive::Users, "alice\\SOFTWARE\\osko\\kapo"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing of the user's keys is there before the switch is written.
        reg.deleteKey(kapo);
        reg.deleteKey(osko);
        ASSERT_EQ(reg.keyExists(osko), RegStatus::NotFound);
        if (c.write) setSwitch(c.write);
        const std::size_t mark = tp.debugOutput().lines().size();
        EXPECT_FALSE(isAutoStartEnable());
        const auto lines = tp.debugOutput().lines();
        EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                                [&](const std::string& l) { return l.find(c.line) != std::string::npos; }));
        // The query made the keys it did not find.
        EXPECT_EQ(reg.keyExists(kapo), RegStatus::Ok);
    }
    plug();
    stop();
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(logged("isAutoStartEnable true  ..."));
}

TEST_F(Win7Service, ControlsOutsideTheTableAreRefused) {
    run();
    const struct {
        std::uint32_t control;
        std::uint32_t answer;
        const char* line;  // nullptr: none
    } cases[] = {
        {CharboServiceWin7Module::kPause, 0, "OnPause  ..."},
        {CharboServiceWin7Module::kContinue, 0, "OnContinue  ..."},
        {CharboServiceWin7Module::kInterrogate, 0, nullptr},
        {CharboServiceWin7Module::kDeviceEvent, 0, nullptr},  // an event type that is no arrival or removal
        {99, 120, "Bad service request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(module.HandlerEx(c.control, 7), c.answer) << c.control;
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.control;
        }
    }
    // The shutdown ends the registration: arrivals are no longer heard.
    EXPECT_EQ(world.deviceNotifications().registrations(), 1u);
    EXPECT_EQ(module.HandlerEx(CharboServiceWin7Module::kShutdown, 0), 0u);
    EXPECT_EQ(world.deviceNotifications().registrations(), 0u);
}

TEST_F(Win7Service, NobodyAtTheConsoleStartsNothing) {
    world.sessions().configure(tp.stateDir(), "");
    EXPECT_FALSE(isAutoStartEnable());
    EXPECT_TRUE(tp.debugOutput().contains("GetSessionUserToken error"));
}

TEST_F(Win7Service, ASecondInstallChangesNothing) {
    EXPECT_TRUE(module.Install());
    ASSERT_TRUE(tp.platform().serviceManager.isInstalled("harboServiceWin7"));
    std::string error;
    platform::ServiceSteps steps;
    // Another definition under the name: left as it is.
    platform::ServiceDefinition other{"harboServiceWin7", "/opt/other", {}, false, 5000};
    ASSERT_EQ(tp.platform().serviceManager.install(other, steps, error), platform::ServiceResult::Ok);
    const fs::path unit = tp.platform().settings.systemdDir / "harboServiceWin7.service";
    const std::string before = readFile(unit);
    ASSERT_NE(before.find("/opt/other"), std::string::npos);
    EXPECT_TRUE(module.Install());
    EXPECT_EQ(readFile(unit), before);
}

TEST(Win7StartKapo, AnOverlongCommandLineIsNotStartedCutShort) {
    platform::testing::TestPlatform tp;
    tp.host().simWorld().sessions().configure(tp.stateDir(), "alice");
    startKapo(std::string(300, 'a'), "127.0.0.1", "USB", true);
    EXPECT_TRUE(tp.debugOutput().contains("kapo command line too long"));
}

TEST(Win7StartKapo, TheLineIsMeasuredInCharactersNotBytes) {
    // Folders with two-byte characters: the line is longer than 260 bytes but not than 260
    // characters, and starts; the same folders with one more piece go past 260 characters.
    platform::testing::TestPlatform tp;
    const fs::path records = tp.stateDir() / "records";
    fs::create_directories(records);
    tp.host().simWorld().sessions().configure(tp.stateDir(), "alice");
    tp.host().simWorld().sessions().setUserEnvironment("alice", "ARGV_RECORDER_OUT", records.string());
    std::string piece;
    for (int i = 0; i < 50; ++i) piece += "\xC3\xBC";  // u with diaeresis
    const struct Case {
        fs::path folder;
        bool starts;
    } cases[] = {
        {tp.stateDir() / piece / piece, true},
        {tp.stateDir() / piece / piece / piece / piece, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        fs::create_directories(c.folder);
        fs::copy_file(ARGV_RECORDER_PATH, c.folder / "kapo.exe", fs::copy_options::overwrite_existing);
        const std::string line = (c.folder / "kapo.exe").string() + " --h=127.0.0.1 --n=\"USB\" --usb";
        ASSERT_GT(line.size(), 260u);
        fs::remove(records / "kapo.exe.json");
        startKapo(c.folder.string(), "127.0.0.1", "USB", true);
        if (c.starts) {
            ASSERT_TRUE(waitUntil([&] { return fs::exists(records / "kapo.exe.json"); }, 30s));
            const auto argv = nlohmann::json::parse(readFile(records / "kapo.exe.json"))["argv"];
            EXPECT_EQ(argv, nlohmann::json::array({(c.folder / "kapo.exe").string(), "--h=127.0.0.1", "--n=USB", "--usb"}));
        } else {
            EXPECT_TRUE(tp.debugOutput().contains("kapo command line too long"));
            EXPECT_FALSE(fs::exists(records / "kapo.exe.json"));
        }
    }
}

namespace {

// The built program, run in the console (no AppID names it a service) on a state folder of its own.
struct Win7Process : ::testing::Test {
    platform::testing::TempDir state;
    std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.path().string()},
                                           {"HARBO_SYSTEMD_DIR", (state.path() / "units").string()},
                                           {"HARBO_SYSTEMCTL", "/bin/true"},
                                           {"HARBO_ADAPTERS", "none"}};
};

}  // namespace

TEST_F(Win7Process, AStopRightAfterTheStartIsNeverLost) {
    // The stop comes at every moment of the start: before the program blocked its signals (then
    // it ends by the signal), while it builds its platform, before and after its loop began.
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        platform::testing::BackgroundProcess p({HARBO_WIN7_PATH}, env, (state.path() / ("run" + std::to_string(i))).string());
        if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
        ASSERT_TRUE(p.signal(SIGTERM));
        const auto status = p.wait(30s);
        ASSERT_TRUE(status) << "the stop was lost\n" << p.out() << p.err();
        EXPECT_TRUE((WIFEXITED(*status) && WEXITSTATUS(*status) == 0) ||
                    (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM))
            << *status;
    }
}

TEST_F(Win7Process, EveryStopSignalReachesARunningService) {
    platform::testing::BackgroundProcess p({HARBO_WIN7_PATH}, env, (state.path() / "run").string());
    ASSERT_TRUE(waitUntil([&] { return p.out().find("Service started/resumed") != std::string::npos; }, 30s)) << p.out();
    // A first signal that went astray would leave the second unheard as well.
    ASSERT_TRUE(p.signal(SIGINT));
    ASSERT_TRUE(p.signal(SIGTERM));
    const auto status = p.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_F(Win7Process, TheLinuxUsbBackendStartsAndStopsCleanly) {
    // This machine's own USB interfaces through udev (whatever it has: no udev, no bus, devices).
    // Where udev can be listened to, the running service listens on its event socket; where it
    // cannot, the service says so and runs on (the simulated world still reaches it).
    const bool udevUsable = platform::testing::udevMonitorAvailable();
    auto withUsb = env;
    withUsb["HARBO_USB"] = "all";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        platform::testing::BackgroundProcess p({HARBO_WIN7_PATH}, withUsb, (state.path() / ("usb" + std::to_string(run))).string());
        ASSERT_TRUE(waitUntil([&] { return p.out().find("Service started/resumed") != std::string::npos; }, 30s)) << p.out();
        // Registered for the debug interfaces' arrivals before the loop began.
        if (udevUsable) {
            EXPECT_GE(platform::testing::ueventSocketsOf(p.pid()), 1);
        }
        EXPECT_EQ(p.err().find("USB interface monitor not available") != std::string::npos, !udevUsable) << p.err();
        EXPECT_EQ(p.err().find("RegisterDeviceNotification error"), std::string::npos) << p.err();
        ASSERT_TRUE(p.signal(SIGTERM));
        const auto status = p.wait(30s);
        ASSERT_TRUE(status) << p.out() << p.err();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_NE(p.out().find("Service stopped"), std::string::npos);
    }
}
