#include "UsbTestbed.h"

#include <dlfcn.h>
#include <link.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::testing::usbbed {
namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
// Set in the environment of the program's second start, so a preload that still is not loaded
// then does not start it a third time.
constexpr const char* kRestarted = "HARBO_UMOCKDEV_RESTARTED";

std::string& problem() {
    static std::string text = "runUnderPreload() was not called";
    return text;
}

bool preloadLoaded() {
    void* handle = ::dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

// The sanitizer runtime the program loads as a shared library (g++'s libasan/libtsan): a program
// that carries one must load it before anything else. clang links its runtime into the program.
std::string sharedSanitizerRuntime() {
    std::string found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const char* name = info->dlpi_name;
            if (name && (std::strstr(name, "/libasan.so") || std::strstr(name, "/libtsan.so"))) {
                *static_cast<std::string*>(out) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

// The root hub of bus 1, as every PC has one: libusb finds usbfs only where /dev/bus/usb holds a
// bus, and the phones' parent device.
constexpr const char* kRootHub =
    "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
    "N: bus/usb/001/001\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "E: DRIVER=usb\n"
    "E: PRODUCT=1d6b/2/606\n"
    "E: TYPE=9/0/1\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=001\n"
    "E: DEVNAME=bus/usb/001/001\n"
    "E: MAJOR=189\n"
    "E: MINOR=0\n"
    "A: busnum=1\\n\n"
    "A: devnum=1\\n\n"
    "A: devpath=0\\n\n"
    "A: dev=189:0\\n\n"
    "A: idVendor=1d6b\\n\n"
    "A: idProduct=0002\\n\n"
    "A: bDeviceClass=09\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "A: bNumConfigurations=1\\n\n"
    "A: bNumInterfaces= 1\\n\n"
    "A: maxchild=8\\n\n"
    "A: speed=480\\n\n"
    "A: version= 2.00\\n\n"
    "A: product=EHCI Host Controller\\n\n"
    // Device descriptor (hub class, bcdUSB 2.00), then its configuration: one hub interface with
    // its interrupt endpoint.
    "H: descriptors=12010002090001406b1d020006060302010109021900010100e0000904000001090000000705810304000c\n";

std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}
std::unique_ptr<UsbTestbed>& instance() {
    static std::unique_ptr<UsbTestbed> bed;
    return bed;
}
bool& shutDownDone() {
    static bool done = false;
    return done;
}

}  // namespace

void runUnderPreload(int argc, char** argv) {
    (void)argc;
    if (preloadLoaded()) {
        problem().clear();
        return;
    }
    if (std::getenv(kRestarted)) {
        problem() = std::string("umockdev's preload library (") + kPreload +
                    ") did not load when the program started again under it: is the package umockdev installed "
                    "(scripts/install-deps.sh)?";
        return;
    }
    // The serializer goes just before umockdev's library, whose calls it wraps.
    std::string preload = std::string(HARBO_UMOCKDEV_SERIALIZER_PATH) + ":" + kPreload;
    if (const std::string runtime = sharedSanitizerRuntime(); !runtime.empty()) preload = runtime + ":" + preload;
    if (const char* before = std::getenv("LD_PRELOAD"); before && *before) preload += std::string(":") + before;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv(kRestarted, "1", 1);
    ::execv("/proc/self/exe", argv);
    problem() = std::string("the program could not start itself again under umockdev's preload library: ") +
                std::strerror(errno);
}

const std::string& preloadProblem() { return problem(); }

UsbTestbed* UsbTestbed::get(std::string* whyNot) {
    std::lock_guard lock(instanceMutex());
    if (!preloadProblem().empty()) {
        if (whyNot) *whyNot = preloadProblem();
        return nullptr;
    }
    if (shutDownDone()) {
        if (whyNot) *whyNot = "the program's USB testbed was removed";
        return nullptr;
    }
    auto& bed = instance();
    if (!bed) {
        bed.reset(new UsbTestbed());
        std::string error;
        if (!bed->add(kRootHub, error)) {
            bed.reset();
            shutDownDone() = true;
            problem() = "the testbed took no root hub: " + error;
            if (whyNot) *whyNot = problem();
            return nullptr;
        }
    }
    return bed.get();
}

void UsbTestbed::shutDown() {
    std::lock_guard lock(instanceMutex());
    instance().reset();
    shutDownDone() = true;
}

UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new()) {}

UsbTestbed::~UsbTestbed() {
    if (testbed_) g_object_unref(testbed_);
}

bool UsbTestbed::add(const std::string& description, std::string& error) {
    GError* e = nullptr;
    if (umockdev_testbed_add_from_string(testbed_, description.c_str(), &e)) return true;
    error = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return false;
}

void UsbTestbed::uevent(const std::string& syspath, const std::string& action) {
    umockdev_testbed_uevent(testbed_, syspath.c_str(), action.c_str());
}

void UsbTestbed::remove(const std::string& syspath) { umockdev_testbed_remove_device(testbed_, syspath.c_str()); }

bool UsbTestbed::attach(const std::string& devnode, UMockdevIoctlBase* handler, std::string& error) {
    GError* e = nullptr;
    if (umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), handler, &e)) return true;
    error = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return false;
}

void UsbTestbed::detach(const std::string& devnode) {
    GError* e = nullptr;
    if (!umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), &e) && e) g_error_free(e);
}

std::string UsbTestbed::root() const {
    gchar* dir = umockdev_testbed_get_root_dir(testbed_);
    std::string text = dir ? dir : "";
    g_free(dir);
    return text;
}

int UsbTestbed::nextDeviceNumber() {
    std::lock_guard lock(instanceMutex());
    lastDeviceNumber_ = lastDeviceNumber_ >= 127 ? 2 : lastDeviceNumber_ + 1;
    return lastDeviceNumber_;
}

}  // namespace platform::testing::usbbed
