#pragma once

#include <nlohmann/json.hpp>

#include "wlandevice.h"

namespace osko {

// One LAN phone as the PC clients' lists show it: "account", "deviceId", "deviceName",
// "deviceType", "guide", "ip", "isAccountFull", "isDeviceNameFull", "isOpenIdSame", "openId".
nlohmann::json deviceRecordToJson(const wlandevice& device);

}  // namespace osko
