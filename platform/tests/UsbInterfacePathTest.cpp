/*
 * Checks the text form of a USB interface path in both directions, and the device-name rule inside
 * it. One test writes a path from its parts, compares the exact text and parses it back; the next
 * gives parse texts it must refuse; the last asks isDeviceName directly. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/usb.h"

using platform::usb::InterfacePath;

TEST(UsbInterfacePath, WritesAndReadsTheSystemsForm) {
    const InterfacePath path{0x1234, 0x5678, 1, "3-1.4.2", std::string(platform::usb::kMtpInterfaceClass)};
    // The interface number appears twice in the text, as two digits after MI_ and as four in the
    // third piece: 1 gives MI_01 and 0001.
    const std::string id = path.toString();
    EXPECT_EQ(id, "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&3-1.4.2&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}");
    const auto back = InterfacePath::parse(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->vendorId, 0x1234);
    EXPECT_EQ(back->productId, 0x5678);
    EXPECT_EQ(back->interfaceNumber, 1);
    EXPECT_EQ(back->deviceName, "3-1.4.2");
    EXPECT_EQ(back->interfaceClass, platform::usb::kMtpInterfaceClass);

    // Letter case of the prefix and the hexadecimal digits does not matter.
    const auto lower =
        InterfacePath::parse("\\\\?\\usb#vid_1234&pid_5678&mi_0a#1&1-2&0&000a#{F72FE0D4-CBCB-407D-8814-9ED673D0DD6B}");
    ASSERT_TRUE(lower);
    // Both numbers are hexadecimal, so 0a and 000a mean 10. The class is not the MTP one, so parse
    // must not insist on that.
    EXPECT_EQ(lower->interfaceNumber, 10);
}

TEST(UsbInterfacePath, RefusesAnythingElse) {
    const char* const bad[] = {
        "",
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&3-1&0&0001",                                              // no class
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&3-1&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}#x",     // five pieces
        "\\\\?\\HID#VID_1234&PID_5678&MI_01#1&3-1&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",       // not USB
        "\\\\?\\USB#VID_123&PID_5678&MI_01#1&3-1&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",        // 3 digits
        "\\\\?\\USB#VID_12X4&PID_5678&MI_01#1&3-1&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",       // not hex
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&3-1&0&0002#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",       // MI differs
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#7&1a2b3c4d&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",  // no bus-port
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&3-1/../x&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",  // a path
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&0-1&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",       // bus 0
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&3-1.2.3.4.5.6.7.8&0&0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
        "\\\\?\\USB#VID_1234&PID_5678&MI_01#1&3-1&0&0001#6ac27878-a6fa-4155-ba85-f98f491d4f33",         // no braces
    };
    // The entry without a remark has eight ports, one more than a device name may have.
    for (const char* id : bad) EXPECT_FALSE(InterfacePath::parse(id)) << id;
}

TEST(UsbInterfacePath, DeviceNamesAreBusThenPorts) {
    EXPECT_TRUE(platform::usb::isDeviceName("1-2"));
    // The upper edge of both ranges: bus 255 with seven ports passes, while 256 below fails.
    EXPECT_TRUE(platform::usb::isDeviceName("255-1.2.3.4.5.6.7"));
    // Ports are counted from 1 and written without leading zeros, so "1-2.0" and "1-02" fail.
    // "usb1" and "1-2:1.0" are how Linux names a root hub and an interface, not a device.
    for (const char* name : {"usb1", "1-", "-1", "1-2.", "1-02", "256-1", "1-2.0", "1--2", "1-2:1.0"}) {
        EXPECT_FALSE(platform::usb::isDeviceName(name)) << name;
    }
}
