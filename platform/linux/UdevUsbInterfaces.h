#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device_notifications.h"

namespace platform::udev {

// What the USB interface watcher reads of one device of udev's "usb" subsystem, from an event or
// from an enumeration: enough to tell the phone interfaces the service watches and to name them.
struct InterfaceRecord {
    std::string action;   // the event's "add", "remove", "bind" ...; empty for an enumerated device
    std::string sysname;  // "1-2.3:1.0": the device's bus-port name, ":", configuration, ".", interface
    // The device's udev properties: DEVTYPE ("usb_interface"), INTERFACE (class/subclass/protocol
    // in decimal, "255/66/1"), PRODUCT (vendor/product/release in hexadecimal, "1234/5678/440") ...
    std::map<std::string, std::string> properties;
    std::string interfaceName;  // the interface's string (attribute "interface"); empty when none
    std::string productName;    // the device's product string (its parent's attribute "product")
};

// A phone interface the record describes: the interface class it belongs to (usb::kAdbInterfaceClass
// or usb::kMtpInterfaceClass) and the interface with its id in the usb::InterfacePath form, which
// the portable-device backend opens by.
struct PhoneInterface {
    std::string interfaceClass;
    DeviceInterface device;
};

// The Android debug interface (class 255, subclass 66, protocol 1), or an MTP interface (the
// still-image class 6/1/1, or a vendor-class 255/255/0 interface that names itself "MTP"). A
// removal carries no attributes any more, so a vendor-class interface counts as MTP there by its
// class alone: a removal of an id nobody saw arrive changes nothing for its watchers.
// Anything else, or a record whose properties or name do not read, gives nullopt.
std::optional<PhoneInterface> classifyInterface(const InterfaceRecord& record);

// The notification an event's action is: "add" an arrival, "remove" a removal; others none.
std::optional<std::uint32_t> eventTypeOf(std::string_view action);

}  // namespace platform::udev
