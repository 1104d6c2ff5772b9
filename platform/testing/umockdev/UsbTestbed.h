#pragma once

// The USB bus of the tests that run this machine's real USB backends (libudev and libusb, the real
// libraries) against emulated devices: umockdev's testbed, an emulated sysfs and /dev that the
// umockdev preload library shows to the program (and to the programs it starts) instead of the
// machine's own, with udev events sent to the program's udev monitors.
//
// A program that uses it calls runUnderPreload() first in main(), before any thread starts, and
// then makes the one UsbTestbed of the program (umockdev sets UMOCKDEV_DIR in the environment when
// a testbed is made, which no other thread may read at that moment). Each test plugs and unplugs
// its own devices; the bus holds only its root hub between tests.

#include <memory>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace platform::testing::usbbed {

// Starts the program again under umockdev's preload library (and the sanitizer runtime first,
// where the program carries a shared one; the serializer of PreloadSerializer.cpp just before
// umockdev's) unless it runs under it already. Returns when the preload library is loaded, or
// when it cannot be (preloadProblem() then says why).
void runUnderPreload(int argc, char** argv);
// Empty when the preload library is loaded; otherwise why umockdev cannot run here.
const std::string& preloadProblem();

class UsbTestbed {
public:
    // The program's bus with its root hub (bus 1, device 1), or null (with the reason) when
    // umockdev cannot run. Made once, by the first call.
    static UsbTestbed* get(std::string* whyNot = nullptr);
    // Removes the testbed (its folder) at the program's end; get() answers null afterwards.
    static void shutDown();

    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;
    ~UsbTestbed();

    // ---- for the emulated devices ----
    // Adds devices from umockdev's textual description (the kernel's "add" uevent of each, in
    // order, goes to the udev monitors); false with the reason on a malformed description.
    bool add(const std::string& description, std::string& error);
    // Sends one uevent ("add", "remove", "change", "bind") of a device, /sys/devices/... path.
    void uevent(const std::string& syspath, const std::string& action);
    // Removes a device, its folder with everything below it, and its own links (not those of the
    // devices below it: remove them first). No uevent: send the removals before.
    void remove(const std::string& syspath);
    // Answers the ioctls of a device node (/dev/bus/usb/001/002) with the handler; false with the
    // reason when the node is answered already.
    bool attach(const std::string& devnode, UMockdevIoctlBase* handler, std::string& error);
    void detach(const std::string& devnode);
    // The folder behind the emulated sysfs and /dev (UMOCKDEV_DIR).
    std::string root() const;
    // The next device address on bus 1 (2 to 127, then 2 again), as the kernel gives them.
    int nextDeviceNumber();

private:
    UsbTestbed();

    UMockdevTestbed* testbed_ = nullptr;
    int lastDeviceNumber_ = 1;
};

}  // namespace platform::testing::usbbed
