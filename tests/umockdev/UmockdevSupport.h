#pragma once

// What the tests on umockdev's emulated USB bus share: the skip where umockdev cannot run, and a
// test platform whose USB backends are this machine's own (udev and libusb, which see the testbed).

#include <gtest/gtest.h>

#include <string>

#include "EmulatedUsbPhone.h"
#include "RequiredSkip.h"
#include "TestPlatform.h"
#include "UsbTestbed.h"
#include "platform/settings.h"

namespace umock {

using platform::testing::usbbed::EmulatedUsbPhone;
using platform::testing::usbbed::UsbTestbed;

// The test is skipped, with the reason, where umockdev cannot run.
#define UMOCK_REQUIRE_TESTBED()                                                   \
    do {                                                                           \
        std::string umockWhy_;                                                     \
        if (!::umock::UsbTestbed::get(&umockWhy_)) HARBO_SKIP_NEEDING("umockdev", umockWhy_); \
    } while (0)

// The platform's settings: this machine's USB devices are seen (the testbed's, here).
inline void realUsb(platform::Settings& settings) { settings.realUsb = true; }

}  // namespace umock
