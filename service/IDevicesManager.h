#pragma once

#include <string>
#include <vector>

// A store of discovered devices keyed by device id. Records go in and come out as copies, so no
// caller ever holds a pointer into the store.
template <typename T>
class IDevicesManager {
public:
    virtual ~IDevicesManager() = default;
    // Takes the store's outer lock and releases it at once.
    virtual void lockDevices() = 0;
    // A copy of the record stored under deviceId; false (out untouched) when there is none.
    virtual bool getDevice(const std::string& deviceId, T& out) = 0;
    // Removes the records whose time is up; true when at least one went.
    virtual bool eraseTimeOut() = 0;
    virtual void clearDevices() = 0;
    // Stores a copy when deviceId is not stored yet; true when it was stored.
    virtual bool addDevice(const std::string& deviceId, const T& device) = 0;
    // Copies of every record in ascending device-id order.
    virtual std::vector<T> getAllDevices() = 0;
};
