#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_notifications.h"

namespace platform {

// This machine's USB phone interfaces through libudev: udev's "usb" subsystem, its devices of type
// "usb_interface", read as UdevUsbInterfaces.h tells. Arrivals and removals come from a udev
// monitor read by one thread of this object (started with the first registration, stopped and
// joined when the object goes); the interfaces present now from a udev enumeration. Only the
// phone interfaces it knows (Android debug, MTP) are reported, under their class GUIDs.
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

    struct Monitor;

private:
    bool startMonitor(std::uint32_t& error);
    void run();

    std::function<void(const std::string&)> log_;
    DeviceNotificationRegistry registry_;
    std::mutex startMutex_;  // the monitor's start
    std::unique_ptr<Monitor> monitor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace platform
