/*
 * Builds the JSON object for one LAN phone by copying the record's fields unchecked, each under
 * its own key; the key "ip" takes the whole ips member.
 */
#include "DeviceHandler/LanDeviceJson.h"

namespace osko {

nlohmann::json deviceRecordToJson(const wlandevice& device) {
    return {
        {"account", device.account},
        {"deviceId", device.deviceId},
        {"deviceName", device.deviceName},
        {"deviceType", device.deviceType},
        {"guide", device.guide},
        {"ip", device.ips},
        {"isAccountFull", device.isAccountFull},
        {"isDeviceNameFull", device.isDeviceNameFull},
        {"isOpenIdSame", device.isOpenIdSame},
        {"openId", device.openId},
    };
}

}  // namespace osko
