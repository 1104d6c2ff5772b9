#include "DeviceHandler/bledevice.h"

#include <tuple>

#include "DeviceHandler/BleRecordJson.h"
#include "platform/Platform.h"

namespace osko {

std::uint64_t bledevice::nowMs() {
    if (!platform::isInstalled()) return 0;
    const std::int64_t now = platform::current().clock.steadyNowMs();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

namespace {

auto fields(const bledevice& d) {
    return std::tie(d.address, d.create_time, d.last_update_time, d.status, d.rssi, d.mask, d.version,
                    d.wifiBandSupported, d.guide, d.deviceName, d.account, d.openId, d.brand, d.id, d.deviceType,
                    d.appType, d.isAccountFull, d.isDeviceNameFull, d.isOpenIdSame);
}

}  // namespace

bool bledevice::operator==(const bledevice& other) const { return fields(*this) == fields(other); }

void bledevice::update(const IBrocastDevice& other) {
    // Through the typed accessors, so a record of any kind copies without a type error.
    address = other.getUint64("address");
    create_time = other.getUint64("create_time");
    last_update_time = other.getUint64("last_update_time");
    deviceName = other.getString("deviceName");
    status = static_cast<std::uint16_t>(other.getShort("status"));
    mask = other.getByte("mask");
    wifiBandSupported = other.getByte("wifiBandSupported");
    version = other.getByte("version");
    id = other.getString("id");
    openId = other.getString("openId");
    account = other.getString("account");
    guide = other.getByte("guide");
    appType = other.getInt("appType");
    isOpenIdSame = other.getBool("isOpenIdSame");
    isAccountFull = other.getBool("isAccountFull");
    isDeviceNameFull = other.getBool("isDeviceNameFull");
    rssi = other.getShort("rssi");
    deviceType = other.getString("deviceType");
}

bool bledevice::isClientInstalled(const std::string& client) const {
    if (client == "tarnbox") return (version & 0x80) != 0 && appType == 1;
    if (client == "kapo") return appType == 2;
    return false;
}

bool bledevice::isExpiredAt(std::int32_t seconds, std::uint64_t now) const {
    if (now <= last_update_time) return false;
    const std::uint64_t elapsedSeconds = (now - last_update_time) / 1000;
    if (seconds < 0) return true;
    return elapsedSeconds > static_cast<std::uint64_t>(seconds);
}

bool bledevice::isExpired(std::int32_t seconds) const { return isExpiredAt(seconds, nowMs()); }

std::string bledevice::getString(const std::string& key) const {
    if (key == "deviceName") return deviceName;
    if (key == "account") return account;
    if (key == "openId") return openId;
    if (key == "brand") return brand;
    if (key == "id") return id;
    if (key == "deviceType") return deviceType;
    return std::string();
}

bool bledevice::getBool(const std::string& key) const {
    if (key == "isAccountFull") return isAccountFull;
    if (key == "isDeviceNameFull") return isDeviceNameFull;
    if (key == "isOpenIdSame") return isOpenIdSame;
    return false;
}

std::int32_t bledevice::getInt(const std::string& key) const {
    if (key == "appType") return appType;
    return -1;
}

std::uint64_t bledevice::getUint64(const std::string& key) const {
    if (key == "address") return address;
    if (key == "create_time") return create_time;
    if (key == "last_update_time") return last_update_time;
    return 0;
}

std::int16_t bledevice::getShort(const std::string& key) const {
    if (key == "status") return static_cast<std::int16_t>(status);
    if (key == "rssi") return rssi;
    return 0;
}

std::uint8_t bledevice::getByte(const std::string& key) const {
    if (key == "mask") return mask;
    if (key == "version") return version;
    if (key == "wifiBandSupported") return wifiBandSupported;
    if (key == "guide") return guide;
    return 0;
}

nlohmann::json bledevice::toJson() const { return osko::bleRecordToJson(*this); }

}  // namespace osko
