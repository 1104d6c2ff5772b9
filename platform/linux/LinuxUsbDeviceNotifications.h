#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/device_notifications.h"

namespace platform {

// This machine's USB phone interfaces through libudev: udev's "usb" subsystem, its devices of type
// "usb_interface", read as UdevUsbInterfaces.h tells. Arrivals and removals come from a udev
// monitor read by one thread of this object (started with the first registration, stopped and
// joined when the object goes); the interfaces present now from a udev enumeration. Only the
// phone interfaces it knows (Android debug, MTP) are reported, under their class GUIDs.
//
// The kernel registers a device's interfaces one after another, each with its own event, so an
// interface's arrival can come before its siblings exist. A handler that looks at the other
// interfaces of the device (is the phone's debug interface there too?) must see them all: the
// arrivals of a device are held until all of the interfaces its configuration names are present
// (at most kInterfacesWaitMs), then told in their order. A removal of the device's interface
// tells the arrivals still held first.
class LinuxUsbDeviceNotifications final : public IDeviceNotifications {
public:
    // log gets a line when udev cannot be used (then nothing arrives and nothing is present).
    explicit LinuxUsbDeviceNotifications(std::function<void(const std::string&)> log);
    ~LinuxUsbDeviceNotifications() override;
    LinuxUsbDeviceNotifications(const LinuxUsbDeviceNotifications&) = delete;
    LinuxUsbDeviceNotifications& operator=(const LinuxUsbDeviceNotifications&) = delete;

    int registerInterfaceClass(const std::string& classGuid, Callback callback, std::uint32_t& error) override;
    void unregister(int id) override;
    std::vector<DeviceInterface> presentInterfaces(const std::string& classGuid, CallResult& result) override;

    // The monitor's longest wait before it looks at its stop flag again.
    static constexpr int kMonitorWaitMs = 1000;
    // The longest an arrival waits for the other interfaces of its device.
    static constexpr int kInterfacesWaitMs = 1000;

    struct Monitor;

private:
    // Arrivals of one device held until its interfaces are all present.
    struct Held {
        std::chrono::steady_clock::time_point deadline;
        std::vector<std::pair<std::string, DeviceInterface>> arrivals;  // class GUID, interface
    };

    bool startMonitor(std::uint32_t& error);
    void run();
    // Tells the held arrivals of the devices whose interfaces are all there, or whose wait ended;
    // the milliseconds until the next deadline, at most kMonitorWaitMs.
    int tellHeld();
    // Tells the device's held arrivals now.
    void tellDevice(const std::string& deviceName);
    // All interfaces the device's configuration names are in sysfs (or the device is gone, or its
    // count cannot be read: nothing to wait for).
    bool interfacesPresent(const std::string& deviceName);

    std::function<void(const std::string&)> log_;
    DeviceNotificationRegistry registry_;
    std::mutex startMutex_;  // the monitor's start
    std::unique_ptr<Monitor> monitor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::map<std::string, Held> held_;  // by the device's name ("1-2"); the monitor thread's own
};

}  // namespace platform
