/*
 * Turns the platform's notifications for one device interface class into calls of an add and a
 * removal handler. Start registers first and lists the interfaces already present second, so a
 * device plugged in between the two steps is not missed. Stop, which the destructor also calls,
 * ends the registration; 0 in registration_ means there is none.
 */
#include "UsbDeviceWatcher.h"

#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace osko {

UsbDeviceWatcher::UsbDeviceWatcher(std::string classGuid, Handler onAdd, Handler onRemoved)
    : classGuid_(std::move(classGuid)), onAdd_(std::move(onAdd)), onRemoved_(std::move(onRemoved)) {}

// The registered callback captures this, so the registration must end before the handlers are
// destroyed.
UsbDeviceWatcher::~UsbDeviceWatcher() { Stop(); }

bool UsbDeviceWatcher::Start() {
    auto& notifications = platform::current().deviceNotifications;
    {
        std::lock_guard lock(mutex_);
        if (registration_ != 0) {
            OSKO_LOG(3, "device watcher of %s is started already", classGuid_.c_str());
            return false;
        }
        std::uint32_t error = 0;
        registration_ = notifications.registerInterfaceClass(
            classGuid_,
            [this](std::uint32_t eventType, const platform::DeviceInterface& device) {
                if (eventType == platform::kDeviceArrival) onAdd_(device);
                if (eventType == platform::kDeviceRemoveComplete) onRemoved_(device);
            },
            error);
        if (registration_ == 0) {
            OSKO_LOG(4, "device watcher of %s not started, error %u", classGuid_.c_str(), error);
            return false;
        }
    }
    // What is there already counts as arrived. One that also arrives meanwhile is reported twice,
    // as the system's watcher may do; the handlers take that.
    platform::CallResult result;
    const auto present = notifications.presentInterfaces(classGuid_, result);
    if (!result) OSKO_LOG(3, "device watcher of %s: the present interfaces cannot be listed (0x%08x)", classGuid_.c_str(), result.code);
    // Runs on the caller's thread with mutex_ released, so a handler that calls Stop does not
    // deadlock.
    for (const auto& device : present) onAdd_(device);
    return true;
}

void UsbDeviceWatcher::Stop() {
    int registration = 0;
    {
        std::lock_guard lock(mutex_);
        // Taken and zeroed in one locked step: of two concurrent calls one unregisters, the other
        // finds 0.
        registration = registration_;
        registration_ = 0;
    }
    if (registration != 0 && platform::isInstalled()) platform::current().deviceNotifications.unregister(registration);
}

}  // namespace osko
