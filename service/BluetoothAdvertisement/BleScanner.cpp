/*
 * Runs the platform's advertisement watcher and turns the packets it hears into device records.
 * DeviceReceived filters a packet by its manufacturer data, caches its section by address, has it
 * parsed by one of two parsers, stores the device and notifies the observers if the list changed.
 * The watcher, the cache and the nearby handler have a mutex each. Registry, observer and nearby
 * calls are made with none of these held, so they may call back into the scanner.
 */
#include "BluetoothAdvertisement/BleScanner.h"

#include <algorithm>

#include "BluetoothAdvertisement/IDataParser.h"
#include "DeviceHandler/BleDeviceObservers.h"
#include "DeviceHandler/BleDeviceV2.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "DeviceHandler/BleDevicesManagerV2.h"
#include "DeviceHandler/IDeviceManager.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"
#include "platform/Platform.h"

namespace {

void logStartError(const platform::CallResult& r) {
    OSKO_LOG(2, "ble  startBleScan::hresult_error 0x%08x message %s", r.code, r.message.c_str());
}

void logStopError(const platform::CallResult& r) {
    OSKO_LOG(2, "ble  stopBleScan::hresult_error 0x%08x message %s", r.code, r.message.c_str());
}

// The registry's observers hear of a record that is new or whose shown values changed.
bool listChanged(IDeviceManager::StoreResult result, const osko::bledevice& before, const osko::bledevice& now) {
    if (result == IDeviceManager::StoreResult::Added) return true;
    // Fields such as rssi and last_update_time are left out on purpose of the comparison: a phone
    // that repeats the same advertisement updates its record without a notification for each
    // packet.
    return before.deviceName != now.deviceName || before.account != now.account || before.guide != now.guide ||
           before.openId != now.openId;
}

}  // namespace

BleScanner::~BleScanner() {
    std::lock_guard lock(watcherMutex_);
    if (!watcher_) return;
    // The handler reaches this object: it goes before the object does, whatever the stop says.
    watcher_->stop();
    releaseWatcherLocked();
}

void BleScanner::start() {
    std::lock_guard lock(watcherMutex_);
    startLocked();
}

void BleScanner::startLocked() {
    if (watcher_) {
        OSKO_LOG(2, "ble scanner is running already, no second watcher");
        return;
    }
    platform::CallResult r;
    // Held in a local until the start has succeeded, so an early return leaves watcher_ null and a
    // later start can try again.
    auto watcher = platform::current().bleScanning.createWatcher(r);
    if (!watcher) {
        logStartError(r);
        return;
    }
    // Active scanning: the phones' scan responses carry the rest of their names.
    if (r = watcher->setScanningMode(platform::BleScanningMode::Active); !r) {
        logStartError(r);
        return;
    }
    platform::IBleAdvertisementWatcher::HandlerToken token = 0;
    // Subscribed before the start, so the first packets are not lost. The handler captures this,
    // which is why the watcher must be released before the scanner goes.
    if (r = watcher->addReceived([this](const platform::BleAdvertisementReceived& e) { DeviceReceived(e); }, token); !r) {
        logStartError(r);
        return;
    }
    if (r = watcher->start(); !r) {
        // This is the only failure after the subscription, so only here must the handler be taken
        // off again.
        watcher->removeReceived(token);
        logStartError(r);
        return;
    }
    watcher_ = std::move(watcher);
    token_ = token;
}

// Needs a non-null watcher_, which the callers check, and watcherMutex_ held.
void BleScanner::releaseWatcherLocked() {
    watcher_->removeReceived(token_);
    token_ = 0;
    watcher_.reset();
}

void BleScanner::stop(bool clearAll) {
    {
        std::lock_guard lock(watcherMutex_);
        // With no watcher, or when the platform refuses the stop, the function ends before the
        // clearing below, so the registry keeps its devices even if clearAll is true.
        if (!watcher_) return;
        if (const auto r = watcher_->stop(); !r) {
            // The watcher is kept: a later stop tries again.
            logStopError(r);
            return;
        }
        releaseWatcherLocked();
    }
    if (!clearAll) return;
    // The watcher lock is released by now, so an observer that calls start or stop does not
    // deadlock.
    if (IDeviceManager* listener = listener_.load()) listener->clearAllDevices();
    BleDeviceObservers().notifyAll();
}

bool BleScanner::restartIfAborted() {
    std::lock_guard lock(watcherMutex_);
    if (!watcher_ || watcher_->status() != platform::BleWatcherStatus::Aborted) return false;
    OSKO_LOG(2, "ble scanner was aborted by the platform, start it again");
    // The result is ignored because the aborted watcher is dropped in any case. It must be
    // released before startLocked, which makes no new watcher while watcher_ is set.
    watcher_->stop();
    releaseWatcherLocked();
    startLocked();
    return true;
}

bool BleScanner::hasWatcher() {
    std::lock_guard lock(watcherMutex_);
    return watcher_ != nullptr;
}

void BleScanner::setNearbyHandler(std::function<void(const std::string& id)> handler) {
    std::lock_guard lock(nearbyMutex_);
    nearby_ = std::move(handler);
}

std::size_t BleScanner::cacheSize() const {
    std::lock_guard lock(cacheMutex_);
    return cache_.size();
}

bool BleScanner::cachedRecord(std::uint64_t address, AdvertisementRecord& out) const {
    std::lock_guard lock(cacheMutex_);
    const auto it = cache_.find(address);
    if (it == cache_.end()) return false;
    out = it->second.record;
    return true;
}

// cache_ and ages_ hold the same addresses, and each cache entry keeps the iterator of its own
// node in ages_. Both must change together under cacheMutex_.
AdvertisementRecord BleScanner::storeSection(std::uint64_t address, bool scanResponse,
                                             const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(cacheMutex_);
    auto it = cache_.find(address);
    if (it == cache_.end()) {
        // Makes room before inserting: with 512 addresses held, a new one first brings the cache
        // down to 511 and then back to 512.
        if (cache_.size() >= kMaxAddresses) {
            // The address heard longest ago goes, record and all.
            cache_.erase(ages_.back());
            ages_.pop_back();
        }
        ages_.push_front(address);
        it = cache_.emplace(address, CacheEntry{AdvertisementRecord{}, ages_.begin()}).first;
    } else {
        // Splice moves the node to the front without making a new one, so the iterator stored in
        // the entry stays valid.
        ages_.splice(ages_.begin(), ages_, it->second.age);
    }
    AdvertisementRecord& record = it->second.record;
    auto& half = scanResponse ? record.scanResponse : record.adv;
    // Cleared first so that no old bytes remain: a 20-byte section after a 30-byte one would
    // otherwise leave ten of them behind. The other half of the record is kept.
    half.fill(0);
    // The array has a fixed size, so data must not exceed kSectionBytes; DeviceReceived refuses
    // longer sections.
    std::copy(data.begin(), data.end(), half.begin());
    if (scanResponse) {
        record.scanResponseLen = static_cast<std::int32_t>(data.size());
        record.haveScanResponse = 1;
    } else {
        record.advLen = static_cast<std::int32_t>(data.size());
        record.haveAdv = 1;
    }
    // Copied while the lock is held, so the caller can parse it while another thread stores a
    // newer section.
    return record;
}

void BleScanner::DeviceReceived(const platform::BleAdvertisementReceived& event) {
    // Tested before the cache is touched, so packets of other makers push no phone out of it.
    if (!osko::Utils::checkManufacturerData(event.manufacturerData)) return;
    if (event.sections.empty()) return;
    const std::vector<std::uint8_t>& section = event.sections.back().data;
    if (section.size() > AdvertisementRecord::kSectionBytes) {
        OSKO_BLE_LOG(2, "ble section of %zu bytes from %s refused: longer than %zu", section.size(),
                     osko::Utils::formatMacAddress(event.address).c_str(), AdvertisementRecord::kSectionBytes);
        return;
    }
    const bool isScanResponse = event.type == platform::BleAdvertisementType::ScanResponse;
    // An advertisement and its scan response arrive as separate events; the cached record brings
    // them together, whichever comes first.
    const AdvertisementRecord record = storeSection(event.address, isScanResponse, section);

    // Every phone heard is recorded: before the service loop set the listener (a client's scan
    // can come first), the records go to the process's BLE registry, which the listener then is.
    IDeviceManager* listener = listener_.load();
    if (!listener) listener = BleDevicesManager::getInstance();
    const IDataParser* v1 = listener->getParser(BleDevicesManager::kParserV1);
    const IDataParser* v2 = listener->getParser(BleDevicesManager::kParserV2);
    if (!v1 || !v2) return;

    osko::bledevice device;
    // A length of 0 tells the second parser that no scan response has been heard from this address
    // yet.
    const int scanResponseLen = record.haveScanResponse ? record.scanResponseLen : 0;
    if (!isScanResponse) {
        const std::string id = v1->parse(record.advLen, record.adv.data(), device, event.address);
        if (!id.empty()) {
            // A payload that the first parser recognised but finds invalid ends here; the second
            // parser is tried only when the first returned no id.
            if (!v1->isValidDevice(device)) return;
        } else if (v2->parseWithScanResponse(record.advLen, record.adv.data(), scanResponseLen,
                                             record.scanResponse.data(), device, event.address)
                       .empty()) {
            return;
        }
    } else {
        // A scan response heard before its advertisement waits in the cache, and the
        // advertisement's own event then parses both.
        if (!record.haveAdv || !record.haveScanResponse) return;
        if (v2->parseWithScanResponse(record.advLen, record.adv.data(), scanResponseLen, record.scanResponse.data(),
                                      device, event.address)
                .empty()) {
            return;
        }
    }
    if (device.id.empty() || device.deviceName.empty()) return;

    // Comes before the store, so a same-account phone is reported even when the listener refuses
    // its record.
    if (device.isOpenIdSame) reportSameAccountPhone(device);

    osko::bledevice before;
    const auto result = listener->storeDevice(device, &before);
    if (result == IDeviceManager::StoreResult::Refused) return;
    if (listChanged(result, before, device)) BleDeviceObservers().notifyAll();
    OSKO_BLE_LOG(2, "id: %s, Name: %s, account: %s, type: %s, uint64 address: %llu, string address: %s, version: %d\t",
                 device.id.c_str(), device.deviceName.c_str(), device.account.c_str(), device.deviceType.c_str(),
                 static_cast<unsigned long long>(device.address),
                 osko::Utils::formatMacAddress(device.address).c_str(), static_cast<int>(device.version));
}

void BleScanner::reportSameAccountPhone(const osko::bledevice& device) {
    const BleDeviceV2 sighting(device, "BT");
    BleDevicesManagerV2::getInstance()->storeSighting(sighting);
    OSKO_BLE_LOG(2,
                 "BleDeviceV2 name: %s, id: %s, account: %s, type: %s, uint64 address: %llu, string address: %s, "
                 "clientType: %s\t",
                 sighting.deviceName.c_str(), sighting.id.c_str(), sighting.account.c_str(), sighting.deviceType.c_str(),
                 static_cast<unsigned long long>(sighting.address),
                 osko::Utils::formatMacAddress(sighting.address).c_str(), sighting.connectType.c_str());
    std::function<void(const std::string&)> nearby;
    {
        std::lock_guard lock(nearbyMutex_);
        // Copied under the lock and called outside it: the handler may replace itself through
        // setNearbyHandler, and the copy stays alive if another thread does so meanwhile.
        nearby = nearby_;
    }
    if (nearby) nearby(sighting.id);
}
