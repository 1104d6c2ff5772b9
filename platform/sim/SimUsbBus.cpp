#include "platform/sim_usb_bus.h"

#include "platform/usb.h"

namespace platform::sim {
namespace {

std::string interfaceId(const SimUsbDevice& device, std::uint8_t number, std::string_view interfaceClass) {
    return usb::InterfacePath{device.vendorId, device.productId, number, device.deviceName, std::string(interfaceClass)}
        .toString();
}

}  // namespace

std::string SimUsbDevice::mtpInterfaceId() const { return interfaceId(*this, 0, usb::kMtpInterfaceClass); }

std::string SimUsbDevice::adbInterfaceId() const { return interfaceId(*this, 1, usb::kAdbInterfaceClass); }

std::shared_ptr<SimMtpPhone> SimUsbBus::mtpPhone(const SimUsbDevice& device) {
    if (!device.mtp) return nullptr;
    return portableDevices_.addPhone(device.mtpInterfaceId());
}

std::shared_ptr<SimMtpPhone> SimUsbBus::plug(const SimUsbDevice& device) {
    auto phone = mtpPhone(device);
    if (phone && !phone->pluggedIn()) phone->plugIn();
    std::vector<std::pair<std::string, DeviceInterface>> interfaces;
    if (device.mtp) interfaces.emplace_back(std::string(usb::kMtpInterfaceClass), DeviceInterface{device.mtpInterfaceId(), device.name});
    if (device.adb) interfaces.emplace_back(std::string(usb::kAdbInterfaceClass), DeviceInterface{device.adbInterfaceId(), device.name});
    notifications_.plugAll(interfaces);
    return phone;
}

void SimUsbBus::unplug(const SimUsbDevice& device) {
    if (device.mtp) portableDevices_.removePhone(device.mtpInterfaceId());
    std::vector<std::pair<std::string, std::string>> interfaces;
    if (device.mtp) interfaces.emplace_back(std::string(usb::kMtpInterfaceClass), device.mtpInterfaceId());
    if (device.adb) interfaces.emplace_back(std::string(usb::kAdbInterfaceClass), device.adbInterfaceId());
    notifications_.unplugAll(interfaces);
}

}  // namespace platform::sim
