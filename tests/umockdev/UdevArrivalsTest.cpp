// Phone interfaces arriving and leaving through the real libudev: the platform's USB interface
// notifications on the emulated bus, and the USB launcher program, which starts the product client
// when a phone's debug interface arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "ChildProcess.h"
#include "ServiceRun.h"
#include "UmockdevSupport.h"
#include "platform/Platform.h"
#include "platform/usb.h"

using namespace std::chrono_literals;
using platform::DeviceInterface;
using platform::testing::waitUntil;
using umock::EmulatedUsbPhone;
namespace fs = std::filesystem;
namespace usb = platform::usb;

namespace {

// What one registration of the platform's notifications heard.
class Heard {
public:
    struct Event {
        std::uint32_t type;
        DeviceInterface device;
        std::size_t debugPresent;  // debug interfaces present when it was told
        bool operator==(const Event&) const = default;
        friend void PrintTo(const Event& e, std::ostream* out) {
            *out << "{" << e.type << ", " << e.device.id << " \"" << e.device.name << "\", debug present " << e.debugPresent << "}";
        }
    };
    platform::IDeviceNotifications::Callback callback(platform::IDeviceNotifications& notifications) {
        return [this, &notifications](std::uint32_t type, const DeviceInterface& device) {
            platform::CallResult listed;
            const std::size_t debug = notifications.presentInterfaces(std::string(usb::kAdbInterfaceClass), listed).size();
            std::lock_guard lock(mutex_);
            events_.push_back({type, device, debug});
        };
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool waitFor(std::size_t count) const {
        return waitUntil([&] { return events().size() >= count; }, 30s);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace

TEST(UdevArrivals, APhonesInterfacesArriveAndLeaveWithTheirIdsAndName) {
    UMOCK_REQUIRE_TESTBED();
    Heard mtp, adb;  // outlive the platform, whose monitor may still tell them something
    platform::testing::TestPlatform tp{[](platform::PlatformHost&) {}, umock::realUsb};
    auto& notifications = tp.platform().deviceNotifications;
    const std::string mtpClass(usb::kMtpInterfaceClass), adbClass(usb::kAdbInterfaceClass);

    // A phone plugged in before anyone listens is among those present.
    EmulatedUsbPhone early{{.deviceName = "1-3", .name = "Phone B"}};
    std::string error;
    ASSERT_TRUE(early.plug(&error)) << error;

    std::uint32_t code = 0;
    const int mtpRegistration = notifications.registerInterfaceClass(mtpClass, mtp.callback(notifications), code);
    const int adbRegistration = notifications.registerInterfaceClass(adbClass, adb.callback(notifications), code);
    ASSERT_NE(mtpRegistration, 0);
    ASSERT_NE(adbRegistration, 0);
    platform::CallResult listed;
    EXPECT_EQ(notifications.presentInterfaces(mtpClass, listed),
              (std::vector<DeviceInterface>{{early.device().mtpInterfaceId(), "Phone B"}}));
    EXPECT_TRUE(listed.ok());

    // A phone with USB debugging: both of its interfaces arrive, named by the device's product
    // string, with ids that tell the one composite device. The kernel registers the interfaces one
    // by one, each with its event; the first arrival is told once all of them are there (the MTP
    // watcher looks for the phone's debug interface when its MTP interface arrives).
    EmulatedUsbPhone phone{{.deviceName = "1-2", .name = "Phone A", .adb = true}};
    ASSERT_TRUE(phone.plug(&error)) << error;
    ASSERT_TRUE(mtp.waitFor(1));
    ASSERT_TRUE(adb.waitFor(1));
    const DeviceInterface mtpInterface{phone.device().mtpInterfaceId(), "Phone A"};
    const DeviceInterface adbInterface{phone.device().adbInterfaceId(), "Phone A"};
    EXPECT_EQ(mtp.events(), (std::vector<Heard::Event>{{platform::kDeviceArrival, mtpInterface, 1}}));
    EXPECT_EQ(adb.events(), (std::vector<Heard::Event>{{platform::kDeviceArrival, adbInterface, 1}}));
    EXPECT_EQ(notifications.presentInterfaces(adbClass, listed), std::vector<DeviceInterface>{adbInterface});

    // Its removal: each interface leaves by its id.
    phone.unplug();
    ASSERT_TRUE(mtp.waitFor(2));
    ASSERT_TRUE(adb.waitFor(2));
    EXPECT_EQ(mtp.events().back().type, platform::kDeviceRemoveComplete);
    EXPECT_EQ(mtp.events().back().device.id, mtpInterface.id);
    EXPECT_EQ(adb.events().back().type, platform::kDeviceRemoveComplete);
    EXPECT_EQ(adb.events().back().device.id, adbInterface.id);
    EXPECT_TRUE(notifications.presentInterfaces(adbClass, listed).empty());
    EXPECT_EQ(notifications.presentInterfaces(mtpClass, listed).size(), 1u);

    notifications.unregister(mtpRegistration);
    notifications.unregister(adbRegistration);
    // Nothing more is heard after the registration ended.
    early.unplug();
    phone.plug(&error);
    phone.unplug();
    EXPECT_EQ(mtp.events().size(), 2u);
}


// The launcher program, run as the machine would run it with its own USB devices seen: a phone
// with USB debugging plugged into the emulated bus starts the product client.
TEST(UdevArrivals, TheUsbLauncherStartsTheProductClientWhenADebugInterfaceArrives) {
    UMOCK_REQUIRE_TESTBED();
    platform::testing::TempDir state;
    const std::string user = platform::testing::ownAccountName();
    std::map<std::string, std::string> env{{"HARBO_STATE_DIR", state.path().string()},
                                           {"HARBO_SYSTEMD_DIR", (state.path() / "units").string()},
                                           {"HARBO_SYSTEMCTL", "/bin/true"},
                                           {"HARBO_ADAPTERS", "none"},
                                           {"HARBO_PROCESSES", "state"},
                                           {"HARBO_USB", "all"},
                                           {"HARBO_USER", user},
                                           // A PC with its console user and no simulated phones.
                                           {"HARBO_SIM_WORLD", (state.path() / "sim-world.json").string()}};
    std::ofstream(env["HARBO_SIM_WORLD"]) << "{}";
    // The launcher starts the client of its own folder: a copy of it beside a stand-in kapo.exe.
    const fs::path folder = state.path() / "Program Files" / "kapo";
    fs::create_directories(folder);
    fs::copy_file(HARBO_WIN7_PATH, folder / "harboServiceWin7");
    e2e::installStandIn(folder / "kapo.exe");
    ASSERT_EQ(platform::testing::runProgram({HARBO_REG_PATH, "add", "HKU\\" + user + "\\SOFTWARE\\osko\\kapo", "/v",
                                             "isUsbAutoStart", "/t", "REG_DWORD", "/d", "1", "/f"},
                                            env)
                  .exitCode,
              0);

    platform::testing::BackgroundProcess launcher({(folder / "harboServiceWin7").string()}, env,
                                                  (state.path() / "win7").string());
    ASSERT_TRUE(waitUntil([&] { return launcher.out().find("Service started/resumed") != std::string::npos; }, 30s))
        << launcher.out() << launcher.err();
    EXPECT_EQ(launcher.err().find("USB interface monitor not available"), std::string::npos) << launcher.err();

    EmulatedUsbPhone phone{{.deviceName = "1-4", .name = "Phone C", .adb = true}};
    std::string error;
    ASSERT_TRUE(phone.plug(&error)) << error;
    // As the console user.
    EXPECT_EQ(e2e::standInStart(state.path(), "kapo.exe"),
              (std::vector<std::string>{"--h=127.0.0.1", "--n=USB", "--usb", std::to_string(::getuid())}))
        << launcher.out() << launcher.err();
    EXPECT_NE(launcher.out().find("DBT_DEVICEARRIVAL  ..."), std::string::npos) << launcher.out();
    phone.unplug();
    EXPECT_TRUE(waitUntil([&] { return launcher.out().find("DBT_DEVICEREMOVECOMPLETE  ...") != std::string::npos; }, 30s))
        << launcher.out();

    ASSERT_TRUE(launcher.signal(SIGTERM));
    const auto status = launcher.wait(30s);
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}
