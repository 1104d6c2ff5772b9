#include "DeviceHandler/DeviceWaitForPreConnectManager.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

#include "Constants.h"
#include "DeviceHandler/BleDeviceV2.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/ReportDevicesV2.h"
#include "PreConnect/PreConnectDirectory.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

// The channels' helpers find phones and ask for the list push through the directory; it always
// reaches whichever manager and reporter exist at that moment, and never makes one. The manager's
// stop takes it away again: a stopped manager's phones tell the PC suite nothing.
void installDirectory(const DeviceWaitForPreConnectManager* owner) {
    PreConnectDirectory::getInstance().install(
        [](const std::string& id) -> std::shared_ptr<DeviceWaitForPreConnect> {
            const auto manager = DeviceWaitForPreConnectManager::peekInstance();
            return manager ? manager->getDevice(id) : nullptr;
        },
        [] {
            if (const auto reporter = ReportDevicesV2::peekInstance()) reporter->update();
        },
        [](const std::string& id, EConnectType type, bool byPhone) {
            if (const auto manager = DeviceWaitForPreConnectManager::peekInstance()) {
                manager->channelEnded(id, type, byPhone);
            }
        },
        owner);
}


std::shared_future<bool> nothingQueued() { return {}; }

}  // namespace

DeviceWaitForPreConnectManager::DeviceWaitForPreConnectManager() {
    wlanPool_.start(kWlanWorkers);
    btPool_.start(kBtWorkers);
    try {
        laterThread_ = std::thread([this] { laterTasksLoop(); });
    } catch (const std::system_error& e) {
        OSKO_LOG(4, "no thread for the later pre-connect tasks: %s", e.what());
    }
    installDirectory(this);
}

DeviceWaitForPreConnectManager::~DeviceWaitForPreConnectManager() { stop(); }

// ---------------------------------------------------------------------------------------------
// The map

bool DeviceWaitForPreConnectManager::insertDevice(const std::string& id, Device device) {
    if (!device) return false;
    std::lock_guard lock(devicesMutex_);
    return devices_.emplace(id, std::move(device)).second;
}

void DeviceWaitForPreConnectManager::addNearbyDevice(const std::string& id) {
    BleDeviceV2 sighting{osko::bledevice{}, std::string()};
    if (!BleDevicesManagerV2::getInstance()->getDevice(id, sighting)) return;
    if (const Device known = getDevice(id)) {
        if (known->isNearbyValid()) return;
        known->setBleDevice(&sighting);
        known->setNearby(true);
        return;
    }
    insertDevice(sighting.id, std::make_shared<DeviceWaitForPreConnect>(sighting.id, sighting));
}

bool DeviceWaitForPreConnectManager::getDevice(const std::string& id, Device& out) const {
    std::lock_guard lock(devicesMutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    out = it->second;
    return true;
}

DeviceWaitForPreConnectManager::Device DeviceWaitForPreConnectManager::getDevice(const std::string& id) const {
    Device out;
    getDevice(id, out);
    return out;
}

void DeviceWaitForPreConnectManager::removeDevice(const std::string& id) {
    Device removed;
    {
        std::lock_guard lock(devicesMutex_);
        const auto it = devices_.find(id);
        if (it == devices_.end()) return;
        removed = std::move(it->second);
        devices_.erase(it);
    }
    while (wlanPool_.remove(id)) {
    }
    while (btPool_.remove(id)) {
    }
    std::lock_guard lock(laterMutex_);
    wlanPicks_.erase(id);
}

std::vector<DeviceWaitForPreConnectManager::Device> DeviceWaitForPreConnectManager::clearAllDevices() {
    OSKO_LOG(2, "BleDevicesManager clearAllDevices");
    std::map<std::string, Device> removed;
    {
        std::lock_guard lock(devicesMutex_);
        removed.swap(devices_);
    }
    // Every waiting task belongs to a phone that has just left.
    const std::size_t dropped = wlanPool_.removeAll() + btPool_.removeAll();
    if (dropped) OSKO_LOG(2, "%zu waiting pre-connect tasks dropped", dropped);
    {
        std::lock_guard lock(laterMutex_);
        wlanPicks_.clear();
    }
    std::vector<Device> out;
    out.reserve(removed.size());
    for (auto& [id, device] : removed) out.push_back(std::move(device));
    return out;
}

std::vector<DeviceWaitForPreConnectManager::Device> DeviceWaitForPreConnectManager::getAllDevices() const {
    std::vector<Device> out;
    std::lock_guard lock(devicesMutex_);
    for (const auto& [id, device] : devices_) out.push_back(device);
    return out;
}

std::vector<DeviceWaitForPreConnectManager::Device> DeviceWaitForPreConnectManager::getFarawayDevices() const {
    std::vector<Device> out;
    std::lock_guard lock(devicesMutex_);
    for (const auto& [id, device] : devices_) {
        if (device->isFaraway() && device->isEnabled()) out.push_back(device);
    }
    return out;
}

int DeviceWaitForPreConnectManager::getFarawayDeviceCount() const {
    return static_cast<int>(getFarawayDevices().size());
}

std::vector<DeviceWaitForPreConnectManager::Device> DeviceWaitForPreConnectManager::getSortedFarawayDevices() const {
    const DatabaseContent::Record account = DatabaseContent::getInstance()->snapshot();
    std::vector<std::pair<std::int64_t, Device>> timed;
    {
        std::lock_guard lock(devicesMutex_);
        for (const auto& [id, device] : devices_) {
            if (!device->isFaraway() || !device->isEnabled()) continue;
            const auto wlan = device->getWlanDevice();
            timed.emplace_back(wlan ? parseReportTime(wlan->getReportTime()) : -1, device);
        }
    }
    // Each time is read once; the comparison only looks at the numbers.
    std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Device> out;
    out.reserve(timed.size());
    for (auto& t : timed) out.push_back(std::move(t.second));
    // The last-used phone, then the last-used tablet ahead of it.
    for (const std::string& first : {account.historyPhoneId, account.historyPadId}) {
        if (first.empty()) continue;
        const auto it = std::find_if(out.begin(), out.end(), [&](const Device& d) { return d->getDeviceId() == first; });
        if (it != out.end()) std::rotate(out.begin(), it, it + 1);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The connection center's list

bool DeviceWaitForPreConnectManager::sendDeviceListBuryPoint(const nlohmann::json& reply, int durationMs) {
    return buryPoint_.sendDeviceListBuryPoint(reply, durationMs);
}

void DeviceWaitForPreConnectManager::StartTimeCounter() { buryPoint_.StartTimeCounter(); }

std::optional<DeviceWaitForPreConnectManager::ParsedDevices> DeviceWaitForPreConnectManager::parseFarawayDevices(
    const nlohmann::json& reply) {
    ParsedDevices parsed;
    if (!reply.is_object()) {
        OSKO_LOG(3, "device list reply is a %s, not an object: the reply is dropped", reply.type_name());
        return std::nullopt;
    }
    const auto data = reply.find("data");
    if (data == reply.end() || data->is_null()) return parsed;
    if (!data->is_array()) {
        OSKO_LOG(3, "device list reply: \"data\" is a %s, not a list: the reply is dropped", data->type_name());
        return std::nullopt;
    }
    for (const nlohmann::json& element : *data) {
        // A malformed entry is left out with its log line; the others still count.
        std::optional<FarawayDeviceBase::Record> record = FarawayDeviceBase::readRecord(element);
        if (!record) continue;
        if (record->type == StepResultWords::PC) continue;
        if (record->deviceId.empty()) {
            OSKO_LOG(3, "device name: %s, is invalid\n", record->name.c_str());
            continue;
        }
        OSKO_LOG(2, "insert device id: %s, device name: %s", record->deviceId.c_str(), record->name.c_str());
        const std::string id = record->deviceId;
        parsed.try_emplace(id, std::move(*record));
    }
    return parsed;
}

void DeviceWaitForPreConnectManager::filterSameWaitForPreConnectDevices(ParsedDevices& parsed) {
    // The newest report time of each (Bluetooth address, model); entries older than it go.
    std::map<std::pair<std::string, std::string>, std::int64_t> newest;
    std::map<std::string, std::int64_t> times;
    for (const auto& [id, r] : parsed) {
        if (r.bluetooth.empty()) continue;
        const std::int64_t t = parseReportTime(r.reportTime);
        times[id] = t;
        auto [it, added] = newest.try_emplace({r.bluetooth, r.model}, t);
        if (!added) it->second = std::max(it->second, t);
    }
    for (auto it = parsed.begin(); it != parsed.end();) {
        const auto time = times.find(it->first);
        if (time != times.end() && time->second < newest[{it->second.bluetooth, it->second.model}]) {
            OSKO_LOG(2, "Filter invaild device id: %s, device name: %s", it->first.c_str(), it->second.name.c_str());
            it = parsed.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceWaitForPreConnectManager::refreshWaitForPreConnectDevicesMap(const ParsedDevices& parsed) {
    std::lock_guard turn(mergeMutex_);
    std::vector<Device> existing;
    {
        std::lock_guard lock(devicesMutex_);
        existing.reserve(devices_.size());
        for (const auto& [id, device] : devices_) existing.push_back(device);
    }
    std::set<std::string> seen;
    for (const Device& d : existing) {
        const std::string id = d->getDeviceId();
        seen.insert(id);
        const auto listed = parsed.find(id);
        if (listed == parsed.end()) {
            // Stays in the map, disabled, until a list names it again (or it is among the oldest
            // to have left once more than kMaxDroppedPhones did).
            if (d->isEnabled()) {
                OSKO_LOG(2, "%s is old dev disconnect.\n", id.c_str());
                dropped_.push_back(id);
            }
            d->retire();
            continue;
        }
        if (const auto it = std::find(dropped_.begin(), dropped_.end(), id); it != dropped_.end()) dropped_.erase(it);
        const FarawayDeviceBase::Record& r = listed->second;
        if (!d->isFaraway()) {
            // Known from BLE only (or its list mark lapsed): channels it already has stay with
            // whatever runs on them.
            d->setFaraway(true);
            d->createFarawayDevices(r);
        }
        if (const auto wlan = d->getWlanDevice(); wlan && wlan->isConnected()) {
            const std::string address = wlan->getConnectIp();
            const bool stillListed = std::any_of(r.inets.begin(), r.inets.end(),
                                                 [&](const InetInfo& i) { return i.localInet == address; });
            if (!stillListed || r.wifiSwitch != 1) {
                OSKO_LOG(2, "%s device disconnect:network info change \n", id.c_str());
                d->disconnect(EConnectType::WLAN);
            }
        }
        d->setEnabled(true);
        d->updateFarawayInfo(r);
    }
    for (const auto& [id, r] : parsed) {
        if (seen.count(id)) continue;
        // A sighting that inserted the id meanwhile keeps its entry; the next list gives it channels.
        insertDevice(id, std::make_shared<DeviceWaitForPreConnect>(id, r));
    }
    // Every id a center ever named would otherwise stay: the phones that left first go first.
    while (dropped_.size() > kMaxDroppedPhones) {
        const std::string id = std::move(dropped_.front());
        dropped_.pop_front();
        if (const Device d = getDevice(id); d && !d->isEnabled()) removeDevice(id);
    }
}

bool DeviceWaitForPreConnectManager::updateFarawayDevices(const nlohmann::json& reply) {
    std::optional<ParsedDevices> parsed = parseFarawayDevices(reply);
    if (!parsed) return false;
    filterSameWaitForPreConnectDevices(*parsed);
    refreshWaitForPreConnectDevicesMap(*parsed);
    return true;
}

std::int64_t DeviceWaitForPreConnectManager::parseReportTime(const std::string& text) {
    // Year, month, day, hour, minute, second with their separators and ranges.
    struct Field {
        char before;
        int digits;
        int min;
        int max;
    };
    static constexpr Field kFields[] = {{0, 4, 0, 9999}, {'-', 2, 1, 12}, {'-', 2, 1, 31},
                                        {' ', 2, 0, 23},  {':', 2, 0, 59}, {':', 2, 0, 60}};
    int values[6] = {0, 0, 0, 0, 0, 0};
    std::size_t pos = 0;
    int read = 0;
    for (const Field& f : kFields) {
        if (f.before) {
            if (f.before == ' ') {
                // A blank of the format matches any number of blanks, none included.
                while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
            } else {
                if (pos >= text.size() || text[pos] != f.before) break;
                ++pos;
            }
        }
        int value = 0;
        int digits = 0;
        while (digits < f.digits && pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value < f.min || value > f.max) break;
        values[read++] = value;
    }
    if (read == 0) return -1;
    std::tm tm{};
    tm.tm_year = values[0] - 1900;
    tm.tm_mon = read > 1 ? values[1] - 1 : 0;
    tm.tm_mday = values[2];
    tm.tm_hour = values[3];
    tm.tm_min = values[4];
    tm.tm_sec = values[5];
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    return t == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(t);
}

// ---------------------------------------------------------------------------------------------
// Pre-connect tasks

void DeviceWaitForPreConnectManager::submitAllPreThreadPoolTasks() {
    {
        // A new list gives every phone its re-opens again.
        std::lock_guard lock(laterMutex_);
        reopenCount_.clear();
    }
    for (const Device& device : getSortedFarawayDevices()) {
        submitWlanPreThreadPoolTask(device, kModeAutomatic);
        submitBtPreThreadPoolTask(device, kModeAutomatic);
    }
}

std::optional<std::shared_future<bool>> DeviceWaitForPreConnectManager::waitingTask(PreConnectThreadPool& pool,
                                                                                     const std::string& id, int mode,
                                                                                     const char* poolName) {
    if (!pool.contains(id)) return std::nullopt;
    if (mode == kModeAutomatic) {
        OSKO_LOG(2, "devid:%s already exist in %s, retrun\n", id.c_str(), poolName);
        return nothingQueued();
    }
    // The same attempt as a new one would be: it moves to the front, and whoever waits on it
    // already keeps waiting on it instead of being told it was dropped.
    OSKO_LOG(2, "devid:%s already exist in %s, remove it\n", id.c_str(), poolName);
    std::shared_future<bool> moved = pool.moveToFront(id);
    if (!moved.valid()) return std::nullopt;  // it was taken by a worker meanwhile
    return moved;
}

std::optional<std::shared_future<bool>> DeviceWaitForPreConnectManager::beforeQueueing(PreConnectThreadPool& pool,
                                                                                        const Device& device, int mode,
                                                                                        const char* poolName) const {
    if (!device || (mode != kModeAutomatic && mode != kModeUserPick) || stopped_.load()) return nothingQueued();
    return waitingTask(pool, device->getDeviceId(), mode, poolName);
}

std::shared_future<bool> DeviceWaitForPreConnectManager::queueAttempt(PreConnectThreadPool& pool, const Device& device,
                                                                      EConnectType type, int mode) {
    if (mode == kModeUserPick) {
        std::lock_guard lock(laterMutex_);
        reopenCount_.erase(device->getDeviceId());
        if (type == EConnectType::WLAN) wlanPicks_.insert(device->getDeviceId());
    }
    return pool.submit(
        device->getDeviceId(), [this, device, type] { return runAttempt(device, type); }, mode == kModeUserPick);
}

std::shared_future<bool> DeviceWaitForPreConnectManager::submitWlanPreThreadPoolTask(const Device& device, int mode) {
    if (auto early = beforeQueueing(wlanPool_, device, mode, "WlanPreThreadPoolTask")) {
        if (mode == kModeUserPick && early->valid()) {
            // The phone's waiting task went to the front: it is the user's pick now.
            std::lock_guard lock(laterMutex_);
            wlanPicks_.insert(device->getDeviceId());
        }
        return *early;
    }
    const auto wlan = device->getWlanDevice();
    if (!wlan || !device->isEnabled() || !wlan->canPreConnect()) return nothingQueued();
    std::shared_future<bool> future = queueAttempt(wlanPool_, device, EConnectType::WLAN, mode);
    OSKO_LOG(2, "submit WlanPreThreadPoolTask devid:%s, device reportTime: %s\n", device->getDeviceId().c_str(),
             wlan->getReportTime().c_str());
    return future;
}

std::shared_future<bool> DeviceWaitForPreConnectManager::submitBtPreThreadPoolTask(const Device& device, int mode) {
    if (auto early = beforeQueueing(btPool_, device, mode, "BtThreadPoolTask")) return *early;
    const auto bt = device->getBtDevice();
    if (!bt) return nothingQueued();
    const int count = countBtConnected();
    if (count >= kMaxBtConnections) {
        OSKO_LOG(2, "Now bt preconnect count is: %d\n", count);
        return nothingQueued();
    }
    if (!device->isEnabled() || device->isConnected() || !bt->canPreConnect()) return nothingQueued();
    std::shared_future<bool> future = queueAttempt(btPool_, device, EConnectType::Bluetooth, mode);
    const auto wlan = device->getWlanDevice();
    OSKO_LOG(2, "Now bt preconnect count is: %d, submit BtPreThreadPoolTask devid:%s, device reportTime: %s\n", count,
             device->getDeviceId().c_str(), wlan ? wlan->getReportTime().c_str() : "");
    return future;
}

int DeviceWaitForPreConnectManager::countConnected(EConnectType type) const {
    int count = 0;
    std::lock_guard lock(devicesMutex_);
    for (const auto& [id, device] : devices_) {
        if (type == EConnectType::WLAN ? device->isWlanConnected() : device->isBtConnected()) ++count;
    }
    return count;
}

int DeviceWaitForPreConnectManager::countBtConnected() const {
    int count = 0;
    std::lock_guard lock(devicesMutex_);
    for (const auto& [id, device] : devices_) {
        if (device->isFaraway() && device->isEnabled() && device->isBtConnected()) ++count;
    }
    return count;
}

bool DeviceWaitForPreConnectManager::isListedAndEnabled(const Device& device) const {
    std::lock_guard lock(devicesMutex_);
    const auto it = devices_.find(device->getDeviceId());
    return it != devices_.end() && it->second == device && device->isEnabled();
}

DeviceWaitForPreConnectManager::AttemptUnderWay::AttemptUnderWay(DeviceWaitForPreConnectManager& manager, Device device,
                                                                 bool holdsLanPlace)
    : manager_(manager), device_(std::move(device)), holdsLanPlace_(holdsLanPlace) {}

DeviceWaitForPreConnectManager::AttemptUnderWay::~AttemptUnderWay() {
    {
        std::lock_guard lock(manager_.laterMutex_);
        const auto it = std::find(manager_.inFlight_.begin(), manager_.inFlight_.end(), device_);
        if (it != manager_.inFlight_.end()) manager_.inFlight_.erase(it);
        if (holdsLanPlace_) {
            --manager_.wlanAttempts_;
            // The place this attempt held is free again, or its channel holds it now; either way the
            // phones that wait look again.
            manager_.wlanFreed_ = true;
        }
    }
    if (holdsLanPlace_) manager_.laterWake_.notify_all();
}

void DeviceWaitForPreConnectManager::waitForLanPlace(const Device& device, bool picked) {
    const auto it = std::find_if(wlanWaiting_.begin(), wlanWaiting_.end(),
                                 [&](const WaitingPhone& w) { return w.device == device; });
    if (it != wlanWaiting_.end()) {
        // Waiting already: it keeps its turn, unless the user's pick moves it ahead of the rest.
        if (!picked || it->picked) return;
        wlanWaiting_.erase(it);
    }
    // The user's picks go first, in the order they were made; the others after them.
    auto at = wlanWaiting_.end();
    if (picked) at = std::find_if(wlanWaiting_.begin(), wlanWaiting_.end(), [](const WaitingPhone& w) { return !w.picked; });
    wlanWaiting_.insert(at, WaitingPhone{device, picked});
}

void DeviceWaitForPreConnectManager::leaveLanLine(const Device& device) {
    const auto it = std::find_if(wlanWaiting_.begin(), wlanWaiting_.end(),
                                 [&](const WaitingPhone& w) { return w.device == device; });
    if (it != wlanWaiting_.end()) wlanWaiting_.erase(it);
}

bool DeviceWaitForPreConnectManager::runAttempt(const Device& device, EConnectType type) {
    if (!isListedAndEnabled(device)) {
        OSKO_LOG(2, "devid:%s is no longer listed or enabled: its pre-connect is not tried",
                 device->getDeviceId().c_str());
        return false;
    }
    const bool wlan = type == EConnectType::WLAN;
    std::optional<AttemptUnderWay> underWay;
    {
        std::lock_guard lock(laterMutex_);
        if (stopped_.load()) return false;
        const bool picked = wlan && wlanPicks_.erase(device->getDeviceId()) > 0;
        // Every LAN place taken: the phone waits for one to become free (once in the line). A
        // channel that is open already needs no new place.
        if (wlan && !device->isWlanConnected() && countConnected(type) + wlanAttempts_ >= kMaxWlanConnections) {
            waitForLanPlace(device, picked);
            OSKO_LOG(2, "devid:%s waits: %d LAN pre-connect channels are open or opening",
                     device->getDeviceId().c_str(), kMaxWlanConnections);
            return false;
        }
        inFlight_.push_back(device);
        if (wlan) {
            ++wlanAttempts_;
            leaveLanLine(device);
        }
        // From here the attempt's place and its entry are given back however it ends.
        underWay.emplace(*this, device, wlan);
    }
    // A retire from here on ends this attempt and waits for it, or makes it find the phone disabled.
    return device->PreConnect(type);
}

std::vector<DeviceWaitForPreConnectManager::Device> DeviceWaitForPreConnectManager::offerLanPlaces(
    const std::vector<WaitingPhone>& line, int freePlaces) {
    std::vector<Device> leaving;
    for (const WaitingPhone& w : line) {
        if (freePlaces <= 0) break;
        if (!isListedAndEnabled(w.device)) {
            leaving.push_back(w.device);
            continue;
        }
        // Its task waits in the pool already: it takes a place when a worker gets to it.
        if (wlanPool_.contains(w.device->getDeviceId()) ||
            submitWlanPreThreadPoolTask(w.device, w.picked ? kModeUserPick : kModeAutomatic).valid()) {
            --freePlaces;
            continue;
        }
        // Nothing to queue (its channel opened meanwhile, or it has no LAN address any more): it
        // needs no place, and the place goes on to the next phone that waits.
        leaving.push_back(w.device);
    }
    return leaving;
}

void DeviceWaitForPreConnectManager::channelEnded(const std::string& id, EConnectType type, bool byPhone) {
    {
        std::lock_guard lock(laterMutex_);
        if (laterStop_) return;
        if (type == EConnectType::WLAN) wlanFreed_ = true;
        // A LAN channel the phone closed is opened again, a few times, ever later.
        if (byPhone && type == EConnectType::WLAN) {
            int& used = reopenCount_[id];
            if (used < kMaxReopens) {
                const Device device = getDevice(id);
                if (device) {
                    const std::int64_t pause = kReopenFirstPauseMs << (2 * used);
                    ++used;
                    reopens_.push_back({device, platform::steadyNowMs() + pause});
                    OSKO_LOG(2, "devid:%s closed its LAN channel: opened again in %lld ms", id.c_str(),
                             static_cast<long long>(pause));
                }
            } else {
                OSKO_LOG(2, "devid:%s closed its LAN channel %d times: not opened again until it is listed again",
                         id.c_str(), used + 1);
            }
        }
    }
    laterWake_.notify_all();
}

void DeviceWaitForPreConnectManager::laterTasksLoop() {
    std::unique_lock lock(laterMutex_);
    while (!laterStop_) {
        std::vector<Device> due;
        const std::int64_t now = platform::steadyNowMs();
        for (auto it = reopens_.begin(); it != reopens_.end();) {
            if (it->dueMs <= now) {
                due.push_back(std::move(it->device));
                it = reopens_.erase(it);
            } else {
                ++it;
            }
        }
        // Places became free: the phones that wait are offered them in their order until every
        // free place has a taker (a phone that needs none any more passes its offer on).
        std::vector<WaitingPhone> line;
        int freePlaces = 0;
        if (wlanFreed_) {
            wlanFreed_ = false;
            freePlaces = kMaxWlanConnections - countConnected(EConnectType::WLAN) - wlanAttempts_;
            if (freePlaces > 0) line.assign(wlanWaiting_.begin(), wlanWaiting_.end());
        }
        if (!due.empty() || !line.empty()) {
            lock.unlock();
            for (const Device& device : due) submitWlanPreThreadPoolTask(device, kModeAutomatic);
            const std::vector<Device> leaving = offerLanPlaces(line, freePlaces);
            lock.lock();
            for (const Device& device : leaving) leaveLanLine(device);
            continue;
        }
        // Due times are on the platform's clock, which a test may move by hand: looked at often
        // while a re-open waits.
        if (reopens_.empty()) {
            laterWake_.wait(lock, [this] { return laterStop_ || wlanFreed_ || !reopens_.empty(); });
        } else {
            laterWake_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Account and service

void DeviceWaitForPreConnectManager::signOut() {
    for (const Device& device : clearAllDevices()) device->retire();
    // The PC suite learns that the account has no remembered phones any more.
    PreConnectDirectory::getInstance().deviceListChanged();
}

void DeviceWaitForPreConnectManager::stop() {
    std::vector<Device> underWay;
    std::thread later;
    {
        std::lock_guard lock(laterMutex_);
        stopped_ = true;
        laterStop_ = true;
        underWay = inFlight_;
        reopens_.clear();
        wlanWaiting_.clear();
        wlanPicks_.clear();
        later = std::move(laterThread_);
    }
    laterWake_.notify_all();
    // The loop never stops the manager itself: this is another thread.
    if (later.joinable()) later.join();
    // The attempts under way give up at once (a dial to an address that never answers included),
    // so the pools' stop below does not wait for them.
    for (const Device& device : underWay) device->stopAttempts();
    PreConnectDirectory::getInstance().uninstall(this);
    wlanPool_.stop();
    btPool_.stop();
    for (const Device& device : clearAllDevices()) device->retire();
}
