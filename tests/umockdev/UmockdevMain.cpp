// The program runs under umockdev's preload library, which shows it (and the programs it starts)
// the testbed's sysfs, /dev and udev events instead of the machine's: it starts itself again under
// the library first, before any thread starts, and makes the testbed's bus before the tests run.
#include <gtest/gtest.h>

#include "UsbTestbed.h"

int main(int argc, char** argv) {
    platform::testing::usbbed::runUnderPreload(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Made now, while the program has no thread of its own: the testbed sets UMOCKDEV_DIR.
    std::string why;
    if (!platform::testing::usbbed::UsbTestbed::get(&why)) std::fprintf(stderr, "umockdev cannot run here: %s\n", why.c_str());
    const int result = RUN_ALL_TESTS();
    platform::testing::usbbed::UsbTestbed::shutDown();
    return result;
}
