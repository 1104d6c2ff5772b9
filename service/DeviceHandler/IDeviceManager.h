#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceHandler/bledevice.h"

class IDataParser;

// The registry of phones found by BLE advertisement, keyed by the phone's id. Records go in and
// come out as copies, so no caller ever holds a pointer into the registry, and a record removed or
// replaced while another thread works with its copy goes without harm.
class IDeviceManager {
public:
    // Replaces the record stored under id; false (nothing stored) when id is absent.
    virtual bool updateDevice(const std::string& id, const osko::bledevice& device) = 0;
    // A copy of the record stored under id; false (out untouched) when there is none.
    virtual bool getDevice(const std::string& id, osko::bledevice& out) = 0;
    // Removes the record; false when there was none.
    virtual bool removeDevice(const std::string& id) = 0;
    // Stores a copy under id when id is absent (a stored record stays); true when stored.
    virtual bool addDevice(const std::string& id, const osko::bledevice& device) = 0;
    virtual void clearAllDevices() = 0;
    // Copies of every record in ascending id order.
    virtual std::vector<osko::bledevice> getAllDevices() = 0;
    // Copies of the records whose advertisement announces the client, in ascending id order.
    virtual std::vector<osko::bledevice> getDevicesByClient(const std::string& client) = 0;
    // The payload parser of that name ("parserV1", "parserV2"); null for any other name.
    virtual const IDataParser* getParser(const std::string& name) = 0;

    enum class StoreResult { Added, Updated, Refused };
    // One parsed advertisement, in one step: a new id is added; a known one has its record
    // updated from device (its brand stays). previous, when given, receives the record as it was
    // before an update. A record without an id is refused.
    virtual StoreResult storeDevice(const osko::bledevice& device, osko::bledevice* previous = nullptr) = 0;
    // Removes, in one step, every record announcing the client whose last advertisement is more
    // than seconds whole seconds old; their copies are appended to erased. True when one went.
    virtual bool eraseExpired(const std::string& client, std::int32_t seconds, std::vector<osko::bledevice>& erased) = 0;

protected:
    ~IDeviceManager() = default;
};
