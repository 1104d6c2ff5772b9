#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BluetoothAdvertisement/DataParserV2.h"
#include "DeviceHandler/BleDeviceV2.h"

// The process-wide registry of the BLE phones that advertise the PC's own account, keyed by the
// phone's id. Every operation takes the registry's lock; phones are kept by value and handed out
// as copies (which share the phone's link). Nothing removes a phone while the service runs.
class BleDevicesManagerV2 {
public:
    // The process-wide registry, made on first use; never null, never destroyed before exit.
    static BleDevicesManagerV2* getInstance();

    // A registry of its own (tests); the service uses getInstance().
    BleDevicesManagerV2() = default;
    BleDevicesManagerV2(const BleDevicesManagerV2&) = delete;
    BleDevicesManagerV2& operator=(const BleDevicesManagerV2&) = delete;

    // Stores a copy under id when id is absent (a stored phone stays); true when stored.
    bool addDevice(const std::string& id, const BleDeviceV2& device);
    // A copy of the phone stored under id; false (out untouched) when there is none.
    bool getDevice(const std::string& id, BleDeviceV2& out);
    // Copies of every phone in ascending id order.
    std::vector<BleDeviceV2> getAllDevices();
    // One sighting, in one step: a new id is added; a known phone takes the sighting's values
    // unless it is connecting or connected. A sighting without an id is refused. True when added.
    bool storeSighting(const BleDeviceV2& sighting);
    std::size_t size();
    // Empties the registry, as a freshly started process has it. Built into the test programs
    // only (service/tests/TestHooks.cpp).
    void clearForTest();

    // The second-version payload parser this registry owns.
    const DataParserV2& parser() const { return parser_; }

private:
    std::mutex mutex_;
    std::map<std::string, BleDeviceV2> devices_;
    DataParserV2 parser_;
};
