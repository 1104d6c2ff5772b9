#include "LinuxUsbDeviceNotifications.h"

#include <libudev.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "UdevUsbInterfaces.h"

namespace platform {
namespace {

constexpr std::uint32_t kErrorGenFailure = 31;  // the system's "a device attached is not functioning"

struct UdevDeleter {
    void operator()(::udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// What the watcher reads of one device: its properties, and the names the device reports (only
// while it is there: a removal has none).
udev::InterfaceRecord recordOf(udev_device* device) {
    udev::InterfaceRecord record;
    record.action = text(udev_device_get_action(device));
    record.sysname = text(udev_device_get_sysname(device));
    for (udev_list_entry* e = udev_device_get_properties_list_entry(device); e; e = udev_list_entry_get_next(e)) {
        record.properties.emplace(text(udev_list_entry_get_name(e)), text(udev_list_entry_get_value(e)));
    }
    if (record.action != "remove") {
        record.interfaceName = text(udev_device_get_sysattr_value(device, "interface"));
        // The parent is owned by the device; it is not unreferenced here.
        if (udev_device* parent = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
            record.productName = text(udev_device_get_sysattr_value(parent, "product"));
        }
    }
    return record;
}

}  // namespace

struct LinuxUsbDeviceNotifications::Monitor {
    UdevPtr<::udev> context;
    UdevPtr<udev_monitor> monitor;
    int wake = -1;  // an eventfd that ends the thread's wait

    ~Monitor() {
        if (wake >= 0) ::close(wake);
    }
};

LinuxUsbDeviceNotifications::LinuxUsbDeviceNotifications(std::function<void(const std::string&)> log)
    : log_(std::move(log)) {}

LinuxUsbDeviceNotifications::~LinuxUsbDeviceNotifications() {
    stop_ = true;
    if (monitor_ && monitor_->wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(monitor_->wake, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

bool LinuxUsbDeviceNotifications::startMonitor(std::uint32_t& error) {
    std::lock_guard lock(startMutex_);
    if (monitor_) return true;
    auto m = std::make_unique<Monitor>();
    m->context.reset(udev_new());
    if (m->context) m->monitor.reset(udev_monitor_new_from_netlink(m->context.get(), "udev"));
    if (!m->monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(m->monitor.get(), "usb", "usb_interface") < 0 ||
        udev_monitor_enable_receiving(m->monitor.get()) < 0) {
        const int err = errno;
        if (log_) log_(std::string("USB interface monitor not available: ") + std::strerror(err));
        error = kErrorGenFailure;
        return false;
    }
    m->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m->wake < 0) {
        error = kErrorGenFailure;
        return false;
    }
    monitor_ = std::move(m);
    thread_ = std::thread([this] { run(); });
    return true;
}

int LinuxUsbDeviceNotifications::registerInterfaceClass(const std::string& classGuid, Callback callback,
                                                        std::uint32_t& error) {
    if (!startMonitor(error)) return 0;
    return registry_.add(classGuid, std::move(callback), error);
}

void LinuxUsbDeviceNotifications::unregister(int id) { registry_.remove(id); }

void LinuxUsbDeviceNotifications::run() {
    udev_monitor* monitor = monitor_->monitor.get();
    pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {monitor_->wake, POLLIN, 0}};
    int wait = kMonitorWaitMs;
    while (!stop_) {
        const int n = ::poll(fds, 2, wait);
        if (n < 0 && errno != EINTR) {
            if (log_) log_(std::string("USB interface monitor stopped: ") + std::strerror(errno));
            return;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            UdevPtr<udev_device> device(udev_monitor_receive_device(monitor));
            const udev::InterfaceRecord record = device ? recordOf(device.get()) : udev::InterfaceRecord{};
            const auto eventType = udev::eventTypeOf(record.action);
            const auto phone = eventType ? udev::classifyInterface(record) : std::nullopt;
            if (phone) {
                // A phone interface's name is "<device>:<configuration>.<interface>".
                const std::string deviceName = record.sysname.substr(0, record.sysname.find(':'));
                if (*eventType == kDeviceArrival) {
                    auto [held, fresh] = held_.try_emplace(deviceName);
                    if (fresh) {
                        held->second.deadline =
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(kInterfacesWaitMs);
                    }
                    held->second.arrivals.emplace_back(phone->interfaceClass, phone->device);
                } else {
                    tellDevice(deviceName);
                    registry_.deliver(phone->interfaceClass, *eventType, phone->device);
                }
            }
        }
        wait = tellHeld();
    }
}

int LinuxUsbDeviceNotifications::tellHeld() {
    const auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(kMonitorWaitMs);
    std::vector<std::string> ready;
    for (const auto& [deviceName, held] : held_) {
        if (now >= held.deadline || interfacesPresent(deviceName)) {
            ready.push_back(deviceName);
        } else {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(held.deadline - now));
        }
    }
    for (const std::string& deviceName : ready) tellDevice(deviceName);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1));
}

void LinuxUsbDeviceNotifications::tellDevice(const std::string& deviceName) {
    const auto it = held_.find(deviceName);
    if (it == held_.end()) return;
    const auto arrivals = std::move(it->second.arrivals);
    held_.erase(it);
    for (const auto& [interfaceClass, device] : arrivals) registry_.deliver(interfaceClass, kDeviceArrival, device);
}

bool LinuxUsbDeviceNotifications::interfacesPresent(const std::string& deviceName) {
    ::udev* context = monitor_->context.get();
    UdevPtr<udev_device> device(udev_device_new_from_subsystem_sysname(context, "usb", deviceName.c_str()));
    if (!device) return true;  // gone: nothing more of it will come
    // The kernel writes the count right-aligned (" 2").
    const std::string count = text(udev_device_get_sysattr_value(device.get(), "bNumInterfaces"));
    unsigned expected = 0;
    const std::size_t digits = count.find_first_not_of(' ');
    if (digits == std::string::npos ||
        std::from_chars(count.data() + digits, count.data() + count.size(), expected).ec != std::errc()) {
        return true;
    }
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
        udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_interface") < 0 ||
        udev_enumerate_add_match_parent(enumerate.get(), device.get()) < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return true;
    }
    unsigned present = 0;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(enumerate.get()); e; e = udev_list_entry_get_next(e)) ++present;
    return present >= expected;
}

std::vector<DeviceInterface> LinuxUsbDeviceNotifications::presentInterfaces(const std::string& classGuid,
                                                                            CallResult& result) {
    // A context of its own: libudev objects are not shared between threads.
    UdevPtr<::udev> context(udev_new());
    UdevPtr<udev_enumerate> enumerate(context ? udev_enumerate_new(context.get()) : nullptr);
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "usb") < 0 ||
        udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_interface") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        result = CallResult::failure(kErrorGenFailure, "the USB interfaces cannot be listed");
        return {};
    }
    std::vector<DeviceInterface> found;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(enumerate.get()); e; e = udev_list_entry_get_next(e)) {
        UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(e)));
        if (!device) continue;  // gone meanwhile
        const auto phone = udev::classifyInterface(recordOf(device.get()));
        if (phone && ::strcasecmp(phone->interfaceClass.c_str(), classGuid.c_str()) == 0) found.push_back(phone->device);
    }
    result = CallResult::success();
    return found;
}

}  // namespace platform
