#pragma once

// A phone on the testbed's USB bus (UsbTestbed.h), for this machine's real USB backends: its device
// and interfaces in the emulated sysfs as the kernel shows them, its udev events, and its device
// node, whose usbfs ioctls (claims, URBs, reaps, discards, halts) are answered here as the kernel's
// usbfs answers them, with the phone itself behind the bulk pipes.
//
// The phone is the simulated MTP phone (platform/sim_portable_devices.h): its DeviceInfo, its
// operations, the answers and faults a test scripts, and the record of what the PC asked; here
// its containers travel as USB packets. The device:
//   - device descriptor: vendor and product of the SimUsbDevice, bcdDevice 0x0440, high speed,
//     strings for maker, product and serial number;
//   - interface 0 (when the device has MTP): the class a phone's MTP interface has, vendor-specific
//     255/255/0 with the interface string "MTP", a bulk IN (0x81), a bulk OUT (0x01) and an
//     interrupt IN endpoint (0x82), 512-byte packets;
//   - interface 1 (when USB debugging is on): the Android debug interface 255/66/1, "ADB
//     Interface", bulk IN 0x83 and OUT 0x02 (nothing answers on them).
// A bulk IN URB fills as the phone's packets come and completes when it is full or at a short or
// zero-length packet; an OUT transfer reaches the phone at its short (or zero-length) packet.
//
// The usbfs requests answered: GET_CAPABILITIES, CLAIMINTERFACE, DISCONNECT_CLAIM,
// RELEASEINTERFACE, IOCTL (driver connect/disconnect), GETDRIVER, SUBMITURB (bulk, interrupt, and
// control on endpoint 0: GET_DESCRIPTOR of the device, configuration and strings, and the
// still-image class's requests to the MTP interface, which the phone answers (its status naming
// the endpoints halted here too); anything else stalls), REAPURBNDELAY, DISCARDURB, CLEAR_HALT. Others answer ENOTTY (the blocking REAPURB
// among them: libusb does not use it). As the kernel: a device gone completes the URBs under way
// with -ESHUTDOWN, then answers reaps with ENODEV and everything else with ENODEV; a closed file
// gives up its claims and URBs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/sim_portable_devices.h"
#include "platform/sim_usb_bus.h"

namespace platform::testing::usbbed {

class UsbResponder;

class EmulatedUsbPhone {
public:
    // A phone at device.deviceName on bus 1 ("1-2"; one port below the root hub), not plugged in.
    explicit EmulatedUsbPhone(sim::SimUsbDevice device, std::string serialNumber = "0123456789ABCDEF");
    // Pulled out when it is still in.
    ~EmulatedUsbPhone();
    EmulatedUsbPhone(const EmulatedUsbPhone&) = delete;
    EmulatedUsbPhone& operator=(const EmulatedUsbPhone&) = delete;

    const sim::SimUsbDevice& device() const { return device_; }
    // The phone behind the MTP interface (null without one), scripted as a simulated phone.
    std::shared_ptr<sim::SimMtpPhone> mtp() const { return mtp_; }

    // Plugged in: the device node is answered, then the device and its interfaces arrive (the
    // kernel's order: the device's "add", then each interface's). A new address each time.
    // False with the reason when the testbed refuses it.
    bool plug(std::string* error = nullptr);
    // Pulled out: the device is gone at once (its URBs end, as a cable pulled), then the
    // interfaces' and the device's "remove" events go out and it leaves sysfs and /dev.
    void unplug();
    bool pluggedIn() const { return plugged_; }

    // ---- faults of the USB device itself ----
    // Another program holds the MTP interface: claims answer EBUSY.
    void holdInterfaceElsewhere(bool held);
    // The bulk IN endpoint halts (STALL) when the phone takes a command with this code (none: no
    // longer); it stays halted until the PC clears it.
    void haltBulkInOn(std::optional<std::uint16_t> operationCode);
    // The device is gone at once (URBs end with -ESHUTDOWN, then ENODEV) without its removal
    // events yet: unplug() sends them.
    void cut();

    // ---- what the PC did ----
    // CLEAR_HALT requests.
    int clearedHalts() const;
    // Whether a program has the MTP interface claimed.
    bool mtpClaimed() const;
    // Device-node paths and sysfs paths of this plug.
    std::string devnode() const { return devnode_; }
    std::string syspath() const { return syspath_; }

    static constexpr std::size_t kPacketSize = 512;

private:
    const sim::SimUsbDevice device_;
    const std::string serial_;
    std::shared_ptr<sim::SimMtpPhone> mtp_;
    std::shared_ptr<UsbResponder> responder_;
    bool heldElsewhere_ = false;
    std::optional<std::uint16_t> haltOn_;
    bool plugged_ = false;
    std::string devnode_;
    std::string syspath_;
};

}  // namespace platform::testing::usbbed
