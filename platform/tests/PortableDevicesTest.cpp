#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LinuxUsbPortableDevices.h"
#include "TestPlatform.h"
#include "platform/mtp_container.h"
#include "platform/sim_world.h"
#include "platform/usb.h"

using platform::CallResult;
using platform::PortableDeviceClient;

namespace {

constexpr const char* kPhone =
    "\\\\?\\USB#VID_1234&PID_5678&MI_00#1&1-2&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";

}  // namespace

TEST(PortableDevices, TheTestPlatformSeesOnlyTheSimulatedPhones) {
    platform::testing::TestPlatform tp;
    auto& sim = tp.host().simWorld().portableDevices();
    auto& devices = tp.platform().portableDevices;
    CallResult result;
    EXPECT_TRUE(devices.listDevices(result).empty());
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
    device.reset();
    EXPECT_FALSE(phone->sessionOpen());
    EXPECT_FALSE(phone->linked());

    sim.removePhone(kPhone);
    EXPECT_TRUE(devices.listDevices(result).empty());
    EXPECT_FALSE(devices.open(kPhone, PortableDeviceClient{}, result));
    EXPECT_EQ(result.code, platform::kErrorDeviceNotFound);
}

// This machine has no USB phone: the real backend is checked as far as it goes without one.
TEST(PortableDevices, TheUsbBackendFindsNoDeviceForAnIdOfNone) {
    platform::LinuxUsbPortableDevices usb;
    CallResult result;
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
        ASSERT_EQ(settings.has_value(), c.ok) << (c.value ? c.value : "unset");
        if (settings) {
            EXPECT_EQ(settings->realUsb, c.realUsb) << (c.value ? c.value : "unset");
        }
        if (!settings) {
            EXPECT_NE(error.find("HARBO_USB"), std::string::npos);
        }
    }
}
