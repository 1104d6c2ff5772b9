#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::usb {

// Device interface classes of USB phones, braced, as the system prints them.
inline constexpr std::string_view kMtpInterfaceClass = "{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
inline constexpr std::string_view kAdbInterfaceClass = "{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}";

// The id of one interface of a USB device, in the system's interface-path form:
//
//   \\?\USB#VID_1234&PID_5678&MI_00#1&1-2.3&0&0000#{6ac27878-a6fa-4155-ba85-f98f491d4f33}
//
// The third piece names the device instance. Its second "&" field is the device's place on this
// machine's buses as the kernel names it (bus number, "-", the port numbers joined by "."), so all
// interfaces of one composite device carry the same value there, and the device can be found again
// from the id alone. The last field of that piece repeats the interface number.
struct InterfacePath {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t interfaceNumber = 0;
    std::string deviceName;      // "1-2.3"
    std::string interfaceClass;  // a braced GUID, e.g. kMtpInterfaceClass

    std::string toString() const;
    // Reads the form above (prefix, "VID_"/"PID_"/"MI_" and hexadecimal digits in either case).
    // Anything else, a device name that is not bus-port, or a class that is not a braced GUID,
    // gives nullopt.
    static std::optional<InterfacePath> parse(std::string_view id);
};

// The pieces of a text between delimiters, in order, empty pieces and the piece after the last
// delimiter included (the way ids and the kernel's names are read).
std::vector<std::string_view> split(std::string_view text, char delimiter);

// A kernel USB device name "1-2.3": bus 1 to 255, then 1 to 7 port numbers (1 to 255) joined by ".".
bool isDeviceName(std::string_view name);

}  // namespace platform::usb
