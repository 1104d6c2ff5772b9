#include "DeviceHandler/BleDeviceV2.h"

#include "BluetoothConnect/IBluetoothClient.h"
#include "DeviceHandler/BleRecordJson.h"
#include "DeviceHandler/bledevice.h"

BleDeviceV2::BleDeviceV2(const IBrocastDevice& sighting, std::string type) : connectType(std::move(type)) {
    id = sighting.getString("id");
    account = sighting.getString("account");
    address = sighting.getUint64("address");
    brand = sighting.getString("brand");
    deviceName = sighting.getString("deviceName");
    deviceType = sighting.getString("deviceType");
    guide = sighting.getByte("guide");
    isAccountFull = sighting.getBool("isAccountFull");
    isDeviceNameFull = sighting.getBool("isDeviceNameFull");
    isOpenIdSame = sighting.getBool("isOpenIdSame");
    mask = sighting.getByte("mask");
    openId = sighting.getString("openId");
    version = sighting.getByte("version");
    appType = 1;
    last_update_time = osko::bledevice::nowMs();
}

void BleDeviceV2::update(const BleDeviceV2& other) {
    address = other.address;
    create_time = other.create_time;
    last_update_time = other.last_update_time;
    deviceName = other.deviceName;
    status = other.status;
    mask = other.mask;
    wifiBandSupported = other.wifiBandSupported;
    version = other.version;
    id = other.id;
    openId = other.openId;
    account = other.account;
    guide = other.guide;
    appType = other.appType;
    isOpenIdSame = other.isOpenIdSame;
    isAccountFull = other.isAccountFull;
    isDeviceNameFull = other.isDeviceNameFull;
    rssi = other.rssi;
    deviceType = other.deviceType;
}

nlohmann::json BleDeviceV2::toJson() const { return osko::bleRecordToJson(*this); }

bool BleDeviceV2::send(const std::string& text) const {
    if (!client) return false;
    std::string steps;  // the step record means nothing outside a connect flow
    return client->sendWithSteps(text, steps);
}
