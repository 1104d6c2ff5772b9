#pragma once

#include <cstdint>
#include <string>

#include "DeviceHandler/IBrocastDevice.h"

namespace osko {

// The flat record of a phone or pad found by its BLE advertisement. A plain value: the registries
// store copies and hand out copies, so a record is never read while another thread changes it.
// The field names are the keys of its JSON form, which is an entry of the BLE device lists.
class bledevice final : public IBrocastDevice {
public:
    std::uint64_t address = 0;           // the advertiser's Bluetooth address (48 bits)
    std::uint64_t create_time = 0;       // never set
    std::uint64_t last_update_time = 0;  // monotonic platform milliseconds of the last parse
    std::uint16_t status = 0;            // never set
    std::int16_t rssi = -128;            // 0 from the V1 parser; the signal strength is not kept
    std::uint8_t mask = 0;               // V1: the advertised device kind
    std::uint8_t version = 0;            // the advertised version byte
    std::uint8_t wifiBandSupported = 0;  // never set
    std::uint8_t guide = 0;
    std::string deviceName;              // UTF-8 as advertised (may be abbreviated with "****")
    std::string account;
    std::string openId;                  // lower-case hex of the advertised 4-byte account hash
    std::string brand;                   // never set
    std::string id;                      // lower-case hex; the registry key
    std::string deviceType = "phone";    // "phone" or "pad"
    std::int32_t appType = 0;            // 1: V1 long form or V2; 2: V1 short form
    bool isAccountFull = false;
    bool isDeviceNameFull = false;
    bool isOpenIdSame = false;           // the phone advertises the PC's own account hash

    bledevice() = default;

    void update(const IBrocastDevice& other) override;
    bool isClientInstalled(const std::string& client) const override;
    bool isExpired(std::int32_t seconds) const override;
    std::string getString(const std::string& key) const override;
    bool getBool(const std::string& key) const override;
    std::int32_t getInt(const std::string& key) const override;
    std::uint64_t getUint64(const std::string& key) const override;
    std::int16_t getShort(const std::string& key) const override;
    std::uint8_t getByte(const std::string& key) const override;
    nlohmann::json toJson() const override;

    // isExpired against a given time. A record stamped after now (the clock was read before a
    // newer advertisement was stored) counts as just seen.
    bool isExpiredAt(std::int32_t seconds, std::uint64_t now) const;

    // The platform's monotonic milliseconds, the time base of last_update_time; 0 without an
    // installed platform.
    static std::uint64_t nowMs();

    // Every field equal.
    bool operator==(const bledevice& other) const;
};

}  // namespace osko
