#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "IDevicesManager.h"
#include "SSDPSafemap.h"
#include "wlandevice.h"

// The process-wide store of the phones and tablets found on the LAN. Every operation takes the
// outer lock and then the map's lock (never the other way round). Times are the platform's
// monotonic milliseconds, so a device seen just now is never taken for an old one.
class WlanDevicesManager : public IDevicesManager<osko::wlandevice> {
public:
    // The process-wide store, made on first use; never null.
    static WlanDevicesManager* getInstance();

    // A store of its own (tests); the service uses getInstance().
    WlanDevicesManager() = default;
    ~WlanDevicesManager() override = default;
    WlanDevicesManager(const WlanDevicesManager&) = delete;
    WlanDevicesManager& operator=(const WlanDevicesManager&) = delete;

    void lockDevices() override;
    bool getDevice(const std::string& deviceId, osko::wlandevice& out) override;
    // Forgets the devices whose last advert was stored 31000 ms or more ago (platform clock).
    bool eraseTimeOut() override;
    void clearDevices() override;
    bool addDevice(const std::string& deviceId, const osko::wlandevice& device) override;
    std::vector<osko::wlandevice> getAllDevices() override;

    // A copy of the first device, in device-id order, whose addresses include ip.
    bool getDeviceByIp(const std::string& ip, osko::wlandevice& out);
    // Stores an accepted advert's record under its deviceId: overwrites every field of a stored
    // record, or adds a new one; lastSeen becomes now. True when the device is new.
    bool storeDevice(const osko::wlandevice& device);
    std::size_t size();

    // The platform's monotonic milliseconds; 0 without an installed platform.
    static std::uint64_t nowMs();

private:
    std::mutex outer_;
    osko::SSDPSafemap map_;
};
