#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/portable_device.h"

namespace platform {

// This machine's USB MTP devices through libusb-1.0: the MTP interface of a device (the still-image
// class, or a vendor-class interface named "MTP" with bulk in, bulk out and interrupt endpoints),
// its bulk pipes, and the shared bulk-pipe device over them. Ids are USB interface paths
// (platform/usb.h) of the MTP interface class.
class LinuxUsbPortableDevices final : public IPortableDevices {
public:
    explicit LinuxUsbPortableDevices(MtpTimings timings = {});
    ~LinuxUsbPortableDevices() override;

    std::vector<std::string> listDevices(CallResult& result) override;
    std::unique_ptr<IPortableDevice> open(const std::string& deviceId, const PortableDeviceClient& client,
                                          CallResult& result) override;

    class Context;

private:
    // The library's context, made on first use; kept alive by every open device.
    std::shared_ptr<Context> context(CallResult& result);

    std::mutex mutex_;
    std::shared_ptr<Context> context_;
    const MtpTimings timings_;
};

}  // namespace platform
