// A udev record of the "usb" subsystem, as the USB interface watcher reads it (action, name,
// properties, the interface's and the product's strings), through the classifier of the phone
// interfaces; and any text as an interface id (usb::InterfacePath).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// FUZZ_CHECK only: this target runs on no platform of its own.
#include "FuzzPlatform.h"
#include "UdevUsbInterfaces.h"
#include "platform/usb.h"

namespace {

// An id that reads is written back as the same interface.
void checkPath(std::string_view text) {
    const auto path = platform::usb::InterfacePath::parse(text);
    if (!path) return;
    FUZZ_CHECK(platform::usb::isDeviceName(path->deviceName));
    const auto again = platform::usb::InterfacePath::parse(path->toString());
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->vendorId == path->vendorId && again->productId == path->productId &&
               again->interfaceNumber == path->interfaceNumber && again->deviceName == path->deviceName);
}

}  // namespace

// The input: fields separated by NUL bytes, action, sysname, interface string, product string, then
// properties as "KEY=value".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkPath(text);

    platform::udev::InterfaceRecord record;
    const auto fields = platform::usb::split(text, '\0');
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string field(fields[i]);
        switch (i) {
            case 0: record.action = field; break;
            case 1: record.sysname = field; break;
            case 2: record.interfaceName = field; break;
            case 3: record.productName = field; break;
            default: {
                const auto eq = field.find('=');
                if (eq != std::string::npos) record.properties[field.substr(0, eq)] = field.substr(eq + 1);
            }
        }
    }
    (void)platform::udev::eventTypeOf(record.action);
    const auto phone = platform::udev::classifyInterface(record);
    if (!phone) return 0;
    // What the watcher reports opens the device: the id must read as an interface path of its class.
    FUZZ_CHECK(phone->interfaceClass == platform::usb::kMtpInterfaceClass ||
               phone->interfaceClass == platform::usb::kAdbInterfaceClass);
    const auto path = platform::usb::InterfacePath::parse(phone->device.id);
    FUZZ_CHECK(path);
    FUZZ_CHECK(path->interfaceClass == phone->interfaceClass);
    checkPath(phone->device.id);
    return 0;
}
