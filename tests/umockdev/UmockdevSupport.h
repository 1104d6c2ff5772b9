#pragma once

// What the tests on umockdev's emulated USB bus share: the skip where umockdev cannot run, a test
// platform whose USB backends are this machine's own (udev and libusb, which see the testbed), and
// the phones' common shapes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EmulatedUsbPhone.h"
#include "TestPlatform.h"
#include "UsbTestbed.h"
#include "platform/mtp_container.h"
#include "platform/mtp_dataset.h"
#include "platform/settings.h"

namespace umock {

using platform::testing::usbbed::EmulatedUsbPhone;
using platform::testing::usbbed::UsbTestbed;

// The test is skipped, with the reason, where umockdev cannot run.
#define UMOCK_REQUIRE_TESTBED()                                                   \
    do {                                                                           \
        std::string umockWhy_;                                                     \
        if (!::umock::UsbTestbed::get(&umockWhy_)) GTEST_SKIP() << "umockdev: " << umockWhy_; \
    } while (0)

// The platform's settings: this machine's USB devices are seen (the testbed's, here).
inline void realUsb(platform::Settings& settings) { settings.realUsb = true; }

// The bytes 0, 7, 14 ... of a data phase.
inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// A phone's DeviceInfo, with the fast connection's vendor operation among its operations or not.
inline platform::mtp::DeviceInfo phoneInfo(const std::string& model, bool fastConnection) {
    platform::mtp::DeviceInfo info;
    info.standardVersion = 100;
    info.vendorExtensionId = 6;
    info.vendorExtensionVersion = 100;
    info.vendorExtensionDesc = "microsoft.com: 1.0; android.com: 1.0;";
    info.operationsSupported = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009};
    if (fastConnection) info.operationsSupported.push_back(0xEA78);
    info.eventsSupported = {0x4002, 0x4003};
    info.devicePropertiesSupported = {0xD401, 0xD402};
    info.playbackFormats = {0x3000, 0x3001};
    info.manufacturer = "osko";
    info.model = model;
    info.deviceVersion = "4.2.0";
    info.serialNumber = "0123456789ABCDEF";
    return info;
}

}  // namespace umock
