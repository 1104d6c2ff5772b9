/*
 * Turns a udev record of a USB interface into the phone interface it describes, or nothing. The
 * class triple picks ADB or MTP, then the vendor and product numbers and the sysname give the id.
 * The id uses none of the device's strings, so a removal that lacks them can still yield the id
 * its arrival had.
 */
#include "UdevUsbInterfaces.h"

#include <array>
#include <charconv>

#include "platform/usb.h"
#include "platform/utf.h"

namespace platform::udev {
namespace {

constexpr std::uint8_t kVendorClass = 0xFF;

// A whole field of digits in the base, no larger than max.
bool readNumber(std::string_view text, int base, unsigned max, unsigned& out) {
    // Eight digits fit 32 bits even in hexadecimal; an empty field is refused here too.
    if (text.empty() || text.size() > 8) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    // Parsing must have consumed the whole field, so "12x" is refused instead of being read as 12.
    return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

// "a/b/c" with each number in the base, no larger than max.
bool readTriple(std::string_view text, int base, unsigned max, std::array<unsigned, 3>& out) {
    const auto parts = usb::split(text, '/');
    if (parts.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!readNumber(parts[i], base, max, out[i])) return false;
    }
    return true;
}

// The pointer leads into the record's own map, so it is valid only while the record lives
// unchanged.
const std::string* property(const InterfaceRecord& record, const std::string& name) {
    const auto it = record.properties.find(name);
    return it == record.properties.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<PhoneInterface> classifyInterface(const InterfaceRecord& record) {
    const std::string* devtype = property(record, "DEVTYPE");
    // A record without DEVTYPE goes on; only a different value rules it out.
    if (devtype && *devtype != "usb_interface") return std::nullopt;
    const std::string* interfaceTriple = property(record, "INTERFACE");
    const std::string* productTriple = property(record, "PRODUCT");
    std::array<unsigned, 3> cls{}, product{};
    // The bases differ: INTERFACE "255/66/1" is decimal and matches 0xFF, 0x42, 0x01 below, while
    // PRODUCT "1234/5678/440" is hexadecimal and gives vendor 0x1234.
    if (!interfaceTriple || !productTriple || !readTriple(*interfaceTriple, 10, 0xFF, cls) ||
        !readTriple(*productTriple, 16, 0xFFFF, product)) {
        return std::nullopt;
    }

    std::string_view interfaceClass;
    if (cls == std::array<unsigned, 3>{kVendorClass, 0x42, 0x01}) {
        interfaceClass = usb::kAdbInterfaceClass;
    } else if (cls == std::array<unsigned, 3>{0x06, 0x01, 0x01}) {
        interfaceClass = usb::kMtpInterfaceClass;
    } else if (cls == std::array<unsigned, 3>{kVendorClass, 0xFF, 0x00} &&
               (record.interfaceName == "MTP" || eventTypeOf(record.action) == kDeviceRemoveComplete)) {
        // An enumerated record has an empty action, which eventTypeOf maps to nullopt, so there
        // the name "MTP" is required.
        interfaceClass = usb::kMtpInterfaceClass;
    } else {
        return std::nullopt;
    }

    // "1-2.3:1.0": the device's name, then configuration and interface number.
    const std::size_t colon = record.sysname.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The name is cut off at the colon first because it may hold dots itself: "1-2.3:1.0" gives
    // "1-2.3", configuration 1 and interface 0. The configuration must read as a number but does
    // not enter the id.
    const std::string deviceName = record.sysname.substr(0, colon);
    const auto configAndNumber = usb::split(std::string_view(record.sysname).substr(colon + 1), '.');
    unsigned config = 0, number = 0;
    if (!usb::isDeviceName(deviceName) || configAndNumber.size() != 2 || !readNumber(configAndNumber[0], 10, 0xFF, config) ||
        !readNumber(configAndNumber[1], 10, 0xFF, number)) {
        return std::nullopt;
    }

    PhoneInterface found;
    found.interfaceClass = std::string(interfaceClass);
    found.device.id = usb::InterfacePath{static_cast<std::uint16_t>(product[0]), static_cast<std::uint16_t>(product[1]),
                                         static_cast<std::uint8_t>(number), deviceName, found.interfaceClass}
                          .toString();
    // The device's own strings: made valid UTF-8 here (bytes that are not become U+FFFD).
    found.device.name = utf::utf8Lossy(!record.productName.empty() ? record.productName : record.interfaceName);
    return found;
}

std::optional<std::uint32_t> eventTypeOf(std::string_view action) {
    if (action == "add") return kDeviceArrival;
    if (action == "remove") return kDeviceRemoveComplete;
    return std::nullopt;
}

}  // namespace platform::udev
