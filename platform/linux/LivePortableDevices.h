#pragma once

#include <memory>

#include "platform/portable_device.h"
#include "platform/sim_portable_devices.h"

namespace platform {

// The PC's portable devices: this machine's USB MTP devices (unless HARBO_USB is "none"),
// followed by the simulated world's phones. An id a simulated phone has opens that phone.
class LivePortableDevices final : public IPortableDevices {
public:
    // real may be null: no real USB devices.
    LivePortableDevices(std::unique_ptr<IPortableDevices> real, sim::SimPortableDevices& simulated);

    std::vector<std::string> listDevices(CallResult& result) override;
    std::unique_ptr<IPortableDevice> open(const std::string& deviceId, const PortableDeviceClient& client,
                                          CallResult& result) override;

private:
    std::unique_ptr<IPortableDevices> real_;
    sim::SimPortableDevices& simulated_;
};

}  // namespace platform
