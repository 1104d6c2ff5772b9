#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "DeviceHandler/IBrocastDevice.h"

class IBluetoothClient;

// A BLE phone that advertises the PC's own signed-in account: the advertised values, a connection
// state, the kind of link to reach it ("BT" RFCOMM, "BLE" GATT) and room for that link. A value:
// the registry hands out copies, and copies share the one link.
class BleDeviceV2 {
public:
    static constexpr const char* kStateDiscovered = "discovered";
    static constexpr const char* kStateConnecting = "connecting";
    static constexpr const char* kStateConnected = "connected";

    std::shared_ptr<IBluetoothClient> client;  // none unless a flow gives it one
    std::uint64_t address = 0;
    std::uint64_t create_time = 0;
    std::uint64_t last_update_time = 0;  // monotonic platform milliseconds of the latest sighting
    std::uint16_t status = 0;
    std::int16_t rssi = 0;
    std::uint8_t mask = 0;
    std::uint8_t version = 0;
    std::uint8_t wifiBandSupported = 0;
    std::uint8_t guide = 0;
    std::string deviceName;
    std::string account;
    std::string openId;
    std::string brand;
    std::string id;  // the registry key
    std::string deviceType;
    std::int32_t appType = 1;
    bool isAccountFull = false;
    bool isDeviceNameFull = false;
    bool isOpenIdSame = false;
    std::string state = kStateDiscovered;
    std::string connectType;

    // From one sighting: its identity and advertised values; seen now, state "discovered".
    BleDeviceV2(const IBrocastDevice& sighting, std::string connectType);
    virtual ~BleDeviceV2() = default;
    BleDeviceV2(const BleDeviceV2&) = default;
    BleDeviceV2& operator=(const BleDeviceV2&) = default;
    BleDeviceV2(BleDeviceV2&&) = default;
    BleDeviceV2& operator=(BleDeviceV2&&) = default;

    // Takes the advertised values of a newer sighting; brand, state, connect type and link stay.
    void update(const BleDeviceV2& other);
    // The nineteen keys of a BLE device record; link, state and connect type are not part of it.
    nlohmann::json toJson() const;
    // Sends the text over the link (recording a step that is dropped); false without a link.
    bool send(const std::string& text) const;
    // The state allows a new sighting to refresh the values.
    bool acceptsSightings() const { return state != kStateConnecting && state != kStateConnected; }
};
