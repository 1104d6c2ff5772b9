#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sim_device_notifications.h"
#include "platform/sim_portable_devices.h"

namespace platform::sim {

// A phone on the simulated PC's USB bus: one composite device at a bus-port place, with its MTP
// interface (number 0) and, when the user switched USB debugging on, an Android debug interface
// (number 1). Its interface ids are the interface paths of platform/usb.h.
struct SimUsbDevice {
    std::string deviceName = "1-1";  // the kernel's bus-port name
    std::uint16_t vendorId = 0x1234;
    std::uint16_t productId = 0x5678;
    std::string name = "Phone";  // the product name it reports
    bool mtp = true;
    bool adb = false;

    std::string mtpInterfaceId() const;
    std::string adbInterfaceId() const;
};

// Plugs phones into the simulated PC: the MTP interface's phone joins the portable devices
// (SimPortableDevices) and the interfaces arrive through the device notifications
// (SimDeviceNotifications), as both follow one plug on a real PC.
class SimUsbBus {
public:
    SimUsbBus(SimDeviceNotifications& notifications, SimPortableDevices& portableDevices)
        : notifications_(notifications), portableDevices_(portableDevices) {}

    // The device's MTP phone, made (not yet announced) when missing, for the test to script
    // before it plugs the device. Null for a device without an MTP interface.
    std::shared_ptr<SimMtpPhone> mtpPhone(const SimUsbDevice& device);
    // Plugs the device in: its phone is reachable and all its interfaces are present before the
    // first arrival is told (MTP first, then the debug interface). Returns the MTP phone.
    std::shared_ptr<SimMtpPhone> plug(const SimUsbDevice& device);
    // Pulls it out: the phone is gone (its transfers fail), then the removals are told.
    void unplug(const SimUsbDevice& device);

private:
    SimDeviceNotifications& notifications_;
    SimPortableDevices& portableDevices_;
};

}  // namespace platform::sim
