/*
 * Holds what is known of one phone waiting for a pre-connect: its Bluetooth and WLAN channels, the
 * id of its BLE sighting and the count of attempts. PreConnect() runs an attempt under the
 * channel's own pre-connect mutex and reports it afterwards, while the closing methods tell
 * PreConnectDirectory when an open channel was closed. mutex_ guards just the two channel pointers
 * and the BLE id, and is released before a channel is used. Retiring depends on order: disable the
 * phone, abort, then take each pre-connect mutex.
 */
#include "DeviceHandler/DeviceWaitForPreConnect.h"

#include <chrono>

#include "Constants.h"
#include "DeviceHandler/BleDeviceV2.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "PreConnect/PreConnectDirectory.h"
#include "PreConnect/PreConnectUsage.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

// A phone known only from a sighting has no channels until createFarawayDevices(); until then
// PreConnect() returns false and the disconnects do nothing.
DeviceWaitForPreConnect::DeviceWaitForPreConnect(std::string id, const BleDeviceV2& sighting)
    : id_(std::move(id)), bleId_(sighting.id) {
    nearby_ = true;
}

DeviceWaitForPreConnect::DeviceWaitForPreConnect(std::string id, const FarawayDeviceBase::Record& record)
    : id_(std::move(id)), bt_(std::make_shared<BtFarawayDevice>(record)), wlan_(std::make_shared<WlanFarawayDevice>(record)) {
    faraway_ = true;
}

DeviceWaitForPreConnect::~DeviceWaitForPreConnect() { disconnectAll(); }

// Fills in only the missing channels. An existing one keeps its connection and its old record;
// updateFarawayInfo() is what refreshes that.
void DeviceWaitForPreConnect::createFarawayDevices(const FarawayDeviceBase::Record& record) {
    std::lock_guard lock(mutex_);
    if (!wlan_) wlan_ = std::make_shared<WlanFarawayDevice>(record);
    if (!bt_) bt_ = std::make_shared<BtFarawayDevice>(record);
}

void DeviceWaitForPreConnect::updateFarawayInfo(const FarawayDeviceBase::Record& record) {
    if (const auto bt = getBtDevice()) bt->copyInfo(record);
    if (const auto wlan = getWlanDevice()) wlan->copyInfo(record);
}

// Returns a shared_ptr copy, so the caller can use the channel after the lock is released.
std::shared_ptr<WlanFarawayDevice> DeviceWaitForPreConnect::getWlanDevice() const {
    std::lock_guard lock(mutex_);
    return wlan_;
}

std::shared_ptr<BtFarawayDevice> DeviceWaitForPreConnect::getBtDevice() const {
    std::lock_guard lock(mutex_);
    return bt_;
}

// Gives null for other types as well as for a channel not yet created, so callers check one case.
std::shared_ptr<FarawayDeviceBase> DeviceWaitForPreConnect::channel(EConnectType type) const {
    if (type == EConnectType::WLAN) return getWlanDevice();
    if (type == EConnectType::Bluetooth) return getBtDevice();
    return nullptr;
}

std::shared_ptr<IFarawayDevice> DeviceWaitForPreConnect::getDevice(EConnectType type) const { return channel(type); }

namespace {

// Disconnects the channel; true when it was connected.
bool closeChannel(FarawayDeviceBase& c) {
    // Read before disconnect(), since afterwards it could no longer tell whether a link was open.
    const bool wasConnected = c.isConnected();
    c.disconnect();
    return wasConnected;
}

// A channel that was open is closed: the PC suite's list shows it.
void listChanged(bool closed) {
    if (closed) PreConnectDirectory::getInstance().deviceListChanged();
}

}  // namespace

bool DeviceWaitForPreConnect::disconnect(EConnectType type) {
    // disconnect() reaches the channel even when it isn't connected, unlike in disconnectAll();
    // the list is refreshed only if a link was open.
    if (const auto c = channel(type)) listChanged(closeChannel(*c));
    return true;
}

bool DeviceWaitForPreConnect::disconnectEnded(EConnectType type, std::uint64_t opening) {
    if (const auto c = channel(type)) {
        const bool wasConnected = c->isConnected();
        // The channel decides whether opening still names the connection to end. When it returns
        // false, the list is not refreshed.
        if (c->disconnectEnded(opening)) listChanged(wasConnected);
    }
    return true;
}

bool DeviceWaitForPreConnect::disconnectAll() {
    bool closed = false;
    if (const auto bt = getBtDevice(); bt && bt->isConnected()) closed |= closeChannel(*bt);
    if (const auto wlan = getWlanDevice(); wlan && wlan->isConnected()) closed |= closeChannel(*wlan);
    // Both channels are closed first, so the list changes once even when two links ended.
    listChanged(closed);
    return true;
}

void DeviceWaitForPreConnect::stopAttempts() {
    // Disabling has to come before the abort. The other way round, an attempt starting in between
    // would clear the abort with allowAttempt(), still find the phone enabled and go on to
    // connect.
    setEnabled(false);
    for (const EConnectType type : {EConnectType::Bluetooth, EConnectType::WLAN}) {
        if (const auto c = channel(type)) c->abortAttempt();
    }
}

void DeviceWaitForPreConnect::retire() {
    // An attempt under way gives up at once (its dials and waits end) rather than being waited for.
    stopAttempts();
    bool closed = false;
    for (const EConnectType type : {EConnectType::Bluetooth, EConnectType::WLAN}) {
        const auto c = channel(type);
        if (!c) continue;
        // An attempt under way holds this until it ends; the next one sees the phone disabled.
        std::lock_guard lock(c->getPreConnectMutex());
        // An attempt that succeeded before the abort reached it leaves an open link; it is closed
        // here, while the mutex keeps a new attempt out.
        if (c->isConnected()) closed |= closeChannel(*c);
    }
    listChanged(closed);
}

bool DeviceWaitForPreConnect::isBtConnected() const {
    const auto bt = getBtDevice();
    return bt && bt->isConnected();
}

bool DeviceWaitForPreConnect::isWlanConnected() const {
    const auto wlan = getWlanDevice();
    return wlan && wlan->isConnected();
}

bool DeviceWaitForPreConnect::isConnected() const { return isWlanConnected() || isBtConnected(); }

std::string DeviceWaitForPreConnect::getBleDeviceId() const {
    std::lock_guard lock(mutex_);
    return bleId_;
}

void DeviceWaitForPreConnect::setBleDevice(const BleDeviceV2* sighting) {
    std::lock_guard lock(mutex_);
    // A null sighting clears the id, after which bleLastSeen() returns nothing.
    bleId_ = sighting ? sighting->id : std::string();
}

std::optional<std::uint64_t> DeviceWaitForPreConnect::bleLastSeen() const {
    const std::string bleId = getBleDeviceId();
    // Checked first, as getAllDevices() copies the whole registry.
    if (bleId.empty()) return std::nullopt;
    // The registry hands out copies; the record of the id is the latest sighting.
    std::vector<BleDeviceV2> all = BleDevicesManagerV2::getInstance()->getAllDevices();
    for (const BleDeviceV2& d : all) {
        if (d.id == bleId) return d.last_update_time;
    }
    return std::nullopt;
}

nlohmann::json DeviceWaitForPreConnect::toDeviceListJson() const {
    const auto bt = getBtDevice();
    const auto wlan = getWlanDevice();
    const bool wlanConnected = wlan && wlan->isConnected();
    // The record comes from the WLAN channel only while that is connected, otherwise from
    // Bluetooth. With both connected the type is "FARAWAYWLAN"; with neither it is "FARAWAYBT" and
    // "isConnected" is false. A phone without channels gives a blank record.
    const std::shared_ptr<FarawayDeviceBase> source = wlanConnected ? std::static_pointer_cast<FarawayDeviceBase>(wlan)
                                                                    : std::static_pointer_cast<FarawayDeviceBase>(bt);
    const FarawayDeviceBase::Record r = source ? source->record() : FarawayDeviceBase::Record{};
    std::string discovery;
    if (isNearby() && isFaraway()) discovery = "nearby|faraway";
    else if (isNearby()) discovery = "nearby";
    else if (isFaraway()) discovery = "faraway";
    // A phone without network entries is listed with null here, not with an empty array.
    nlohmann::json inets = nullptr;
    if (!r.inets.empty()) {
        inets = nlohmann::json::array();
        for (const auto& i : r.inets) {
            inets.push_back({{"inet", i.inet}, {"localInet", i.localInet}, {"netmark", i.netmark}, {"ssid", i.ssid}});
        }
    }
    return {{"isConnected", isConnected()},
            {"connectType", wlanConnected ? "FARAWAYWLAN" : "FARAWAYBT"},
            {"connectCount", bt ? bt->connectCount.load() : 0},
            {"isMobileBTConnectOverRange", bt ? bt->isMobileBTConnectOverRange.load() : false},
            {"preconnectTryNumber", getPreconnectTryNumber()},
            {"discoveryType", discovery},
            {"deviceName", r.name},
            {"id", r.deviceId},
            {"cloudDeviceId", r.cloudDeviceId},
            {"openId", r.userId},
            {"account", DatabaseContent::getInstance()->snapshot().account},
            {"deviceType", r.type},
            {"rssi", -99},
            {"btSwitch", static_cast<unsigned>(r.btSwitch)},
            {"wifiSwitch", static_cast<unsigned>(r.wifiSwitch)},
            {"inets", inets},
            {"reportTime", r.reportTime},
            {"cloudConnectionSupported", r.cloudConnectionSupported},
            {"ext", r.ext},
            {"bluetooth", r.bluetooth},
            {"model", r.model}};
}

// Returns true at once when the channel is already connected, and false when it is missing or the
// phone is disabled. None of these counts as a try, sends a report or uses up the first-attempt
// report.
bool DeviceWaitForPreConnect::PreConnect(EConnectType type) {
    // Taken before the lock, so the reported duration includes time spent waiting for an earlier
    // attempt on the channel. A failed attempt reports 0.
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<FarawayDeviceBase> c = channel(type);
    if (!c) return false;
    bool result = false;
    int duration = 0;
    std::string steps;
    std::string uniqueId;
    {
        // One mutex per channel: two attempts on the same channel run in turn, while Bluetooth and
        // WLAN can be tried at the same time.
        std::lock_guard lock(c->getPreConnectMutex());
        c->setConnectSteps("");
        if (c->isConnected()) return true;
        // An abort of an earlier attempt is forgotten before the phone is looked at: a retire that
        // comes after this sees its abort kept, one that came before leaves the phone disabled.
        c->allowAttempt();
        // Checked under the attempt's lock: a phone retired meanwhile opens nothing.
        if (!isEnabled()) {
            OSKO_LOG(2, "preConnect[%d] devid:%s is disabled, not tried", static_cast<int>(type), id_.c_str());
            return false;
        }
        result = c->preConnect();
        const int typeNumber = static_cast<int>(type);
        if (result) {
            duration = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
            OSKO_LOG(2, "preConnect[%d] devid:%s result is success", typeNumber, id_.c_str());
            // The channel registered itself with the abnormal-connection publisher as it started.
            PreConnectDirectory::getInstance().deviceListChanged();
        } else {
            OSKO_LOG(2, "preConnect[%d] devid:%s result is failed", typeNumber, id_.c_str());
        }
        ++tryNumber_;
        // Copied while the lock is held, because the next attempt begins by clearing the channel's
        // steps.
        steps = c->getConnectSteps();
        uniqueId = c->getConnectUniqueId();
    }
    // A success is reported in any case. A failure is reported only when the phone seemed within
    // reach: seen recently over BLE for Bluetooth, or on the same Wi-Fi for WLAN.
    bool report = result;
    if (!report && type == EConnectType::Bluetooth) {
        if (const auto seen = bleLastSeen()) {
            const auto now = static_cast<std::uint64_t>(platform::current().clock.steadyNowMs());
            // The subtraction is unsigned: seen at 5000 and now 6500 gives an age of 1500, while a
            // stamp later than now would wrap to a huge age and count as old.
            report = now - *seen < static_cast<std::uint64_t>(kRecentSightingMs);
        }
    }
    if (!report && type == EConnectType::WLAN) report = c->isSameWifi();
    // Sent after the lock is released, so a slow report doesn't hold up the next attempt or
    // retire().
    if (report) ReportPreConnect(type, duration, result, uniqueId, steps);
    // One exchange: of two attempts that end together only one sends the first-attempt report.
    if (firstConnect_.exchange(false)) ReportFirstConnect(type, result, uniqueId, steps);
    return result;
}

void DeviceWaitForPreConnect::ReportPreConnect(EConnectType type, int durationMs, bool result,
                                               const std::string& connectUniqueId, const std::string& connectSteps) {
    const auto c = channel(type);
    if (!c) return;
    preconnectusage::send(preconnectusage::attemptEvent(BuryPointIds::PRECONNECT_ENDED, *c, durationMs, result,
                                                        connectUniqueId, connectSteps),
                          "ReportPreConnect");
}

void DeviceWaitForPreConnect::ReportFirstConnect(EConnectType type, bool result, const std::string& connectUniqueId,
                                                 const std::string& connectSteps) {
    const auto c = channel(type);
    if (!c) return;
    // The first-attempt event passes no duration, unlike the one from ReportPreConnect().
    preconnectusage::send(preconnectusage::attemptEvent(BuryPointIds::FIRST_PRECONNECT_ENDED, *c, std::nullopt,
                                                        result, connectUniqueId, connectSteps),
                          "ReportFirstConnect");
}
