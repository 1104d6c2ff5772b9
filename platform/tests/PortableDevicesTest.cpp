/*
 * Checks access to MTP phones through the simulated backend of the test platform and through the
 * real USB one. A phone is known by its interface path, the same string that listing returns and
 * open takes. The object addPhone returns shows the phone's side, so a test can compare what the
 * client did with what the phone saw. An open device holds the interface for itself until its
 * handle is dropped.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "LinuxUsbPortableDevices.h"
#include "TestPlatform.h"
#include "platform/mtp_container.h"
#include "platform/sim_world.h"
#include "platform/usb.h"

using platform::CallResult;
using platform::PortableDeviceClient;

namespace {

// The 1-2 in the third part is the bus and port, in the same form as the 255-7.7.7 of the absent
// device further down.
constexpr const char* kPhone =
    "\\\\?\\USB#VID_1234&PID_5678&MI_00#1&1-2&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";

}  // namespace

TEST(PortableDevices, TheTestPlatformSeesOnlyTheSimulatedPhones) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().portableDevices();
    auto& devices = tp.platform().portableDevices;
    CallResult result;
    EXPECT_TRUE(devices.listDevices(result).empty());
    // Having no phones is a success with an empty list, not an error.
    EXPECT_TRUE(result);

    auto phone = sim.addPhone(kPhone);
    EXPECT_EQ(devices.listDevices(result), std::vector<std::string>{kPhone});
    auto device = devices.open(kPhone, PortableDeviceClient{}, result);
    ASSERT_TRUE(device) << result.message;
    EXPECT_FALSE(device->readOnly());
    EXPECT_TRUE(phone->sessionOpen());

    // The interface is taken while it is open.
    EXPECT_FALSE(devices.open(kPhone, PortableDeviceClient{}, result));
    EXPECT_EQ(result.code, platform::kErrorDeviceBusy);
    // Dropping the only handle is what closes the session and gives the interface back.
    device.reset();
    EXPECT_FALSE(phone->sessionOpen());
    EXPECT_FALSE(phone->linked());

    sim.removePhone(kPhone);
    EXPECT_TRUE(devices.listDevices(result).empty());
    EXPECT_FALSE(devices.open(kPhone, PortableDeviceClient{}, result));
    // An unplugged phone is told apart from one in use, which gave the busy code above.
    EXPECT_EQ(result.code, platform::kErrorDeviceNotFound);
}

TEST(PortableDevices, ACancelEndsTheOperationUnderWayAtOnceAndEveryLaterOne) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().portableDevices();
    // Bounds far beyond the test's waits: only the cancel can end the operation in time.
    sim.setTimings({std::chrono::seconds(600), std::chrono::seconds(600), std::chrono::milliseconds(200)});
    auto phone = sim.addPhone(kPhone);
    CallResult result;
    // Declared before the future, so it is destroyed after it. The future's destructor waits for
    // the thread, which uses the device by reference.
    const std::shared_ptr<platform::IPortableDevice> device =
        tp.platform().portableDevices.open(kPhone, PortableDeviceClient{}, result);
    ASSERT_TRUE(device) << result.message;
    // With its answers held back the phone never completes the request, so execute cannot return
    // by itself.
    phone->holdAnswers(true);
    platform::MtpOperation info;
    info.code = platform::mtp::kOpGetDeviceInfo;
    info.dataPhase = platform::MtpDataPhase::DataToRead;
    // The async policy matters: a deferred call would not start until get, and no request would
    // reach the phone.
    auto pending = std::async(std::launch::async, [&] { return device->execute(info); });
    // The cancel must come after the phone has seen the request, or it would test only the later
    // case, a device already cancelled.
    ASSERT_TRUE(phone->waitForRequest(platform::mtp::kOpGetDeviceInfo, std::chrono::seconds(30)));
    device->cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto ended = pending.get();
    EXPECT_EQ(ended.result.code, platform::kErrorCancelled) << ended.result.message;
    // A cancel is lasting: the same device refuses the next operation at its first stage, the
    // command.
    const auto later = device->execute(info);
    EXPECT_EQ(later.result.code, platform::kErrorCancelled);
    EXPECT_EQ(later.failedStage, platform::MtpStage::Command);
}

// This machine has no USB phone: the real backend is checked as far as it goes without one.
TEST(PortableDevices, TheUsbBackendFindsNoDeviceForAnIdOfNone) {
    platform::LinuxUsbPortableDevices usb;
    CallResult result;
    // Text that is no interface path is an invalid argument, not a missing device.
    EXPECT_FALSE(usb.open("COM1", PortableDeviceClient{}, result));
    EXPECT_EQ(result.code, platform::kErrorInvalidArgument);

    // Bus 255, port 7.7.7: no machine has such a device.
    const std::string absent =
        "\\\\?\\USB#VID_1234&PID_5678&MI_00#1&255-7.7.7&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
    EXPECT_FALSE(usb.open(absent, PortableDeviceClient{}, result));
    // Without USB at all (a container with no bus) libusb itself cannot start.
    EXPECT_TRUE(result.code == platform::kErrorDeviceNotFound || result.code == platform::kErrorTransferFailed)
        << std::hex << result.code << " " << result.message;

    // Whatever it lists are MTP interface ids of this machine.
    for (const std::string& id : usb.listDevices(result)) {
        // With no phone attached the loop may run zero times, which is fine.
        const auto path = platform::usb::InterfacePath::parse(id);
        ASSERT_TRUE(path) << id;
        EXPECT_EQ(path->interfaceClass, platform::usb::kMtpInterfaceClass);
    }
}

TEST(PortableDevices, HarboUsbChoosesWhetherThisMachinesDevicesAreSeen) {
    struct Case {
        const char* value;
        bool ok;
        bool realUsb;
    };
    // Unset means the same as "all". An unknown value is an error and does not fall back to a
    // default.
    const Case cases[] = {{nullptr, true, true}, {"all", true, true}, {"none", true, false}, {"off", false, false}};
    for (const Case& c : cases) {
        if (c.value) {
            ::setenv("HARBO_USB", c.value, 1);
        } else {
            ::unsetenv("HARBO_USB");
        }
        std::string error;
        const auto settings = platform::Settings::fromEnvironment(error);
        ::unsetenv("HARBO_USB");
        // The variable is already cleared here, since a failing ASSERT returns at once and would
        // leave it set for later tests.
        ASSERT_EQ(settings.has_value(), c.ok) << (c.value ? c.value : "unset");
        if (settings) {
            EXPECT_EQ(settings->realUsb, c.realUsb) << (c.value ? c.value : "unset");
        }
        if (!settings) {
            // The message must name the variable, so that the user knows which setting to correct.
            EXPECT_NE(error.find("HARBO_USB"), std::string::npos);
        }
    }
}
