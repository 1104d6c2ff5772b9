#pragma once

#include <nlohmann/json.hpp>

namespace osko {

// The JSON form shared by the BLE phone records (osko::bledevice, BleDeviceV2): every advertised
// field under its own name; the object keeps its keys in ascending order.
template <class Record>
nlohmann::json bleRecordToJson(const Record& r) {
    nlohmann::json j = nlohmann::json::object();
    j["address"] = r.address;
    j["create_time"] = r.create_time;
    j["last_update_time"] = r.last_update_time;
    j["status"] = r.status;
    j["rssi"] = r.rssi;
    j["mask"] = r.mask;
    j["version"] = r.version;
    j["wifiBandSupported"] = r.wifiBandSupported;
    j["guide"] = r.guide;
    j["deviceName"] = r.deviceName;
    j["account"] = r.account;
    j["openId"] = r.openId;
    j["brand"] = r.brand;
    j["id"] = r.id;
    j["deviceType"] = r.deviceType;
    j["appType"] = r.appType;
    j["isAccountFull"] = r.isAccountFull;
    j["isDeviceNameFull"] = r.isDeviceNameFull;
    j["isOpenIdSame"] = r.isOpenIdSame;
    return j;
}

}  // namespace osko
