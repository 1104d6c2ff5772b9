#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "BluetoothAdvertisement/IBluetoothScanner.h"
#include "platform/ble_scanning.h"

namespace osko {
class bledevice;
}

// The last advertisement and scan-response section heard from one Bluetooth address. A section is
// the data of the packet's last advertising data structure (the bytes after its type byte).
struct AdvertisementRecord {
    static constexpr std::size_t kSectionBytes = 64;
    std::uint8_t haveAdv = 0;
    std::uint8_t haveScanResponse = 0;
    std::array<std::uint8_t, kSectionBytes> adv{};
    std::array<std::uint8_t, kSectionBytes> scanResponse{};
    std::int32_t advLen = 0;
    std::int32_t scanResponseLen = 0;
};

// Listens to the BLE advertisements around the PC, recognises the maker's phones by their
// manufacturer data, has them parsed into device records and keeps the listener's registry, the
// same-account registry and the device-list observers up to date.
//
// Received events may come on several platform threads at once: the per-address cache has its own
// lock, the registries lock themselves, and the flags are atomics. start, stop and the upkeep's
// restart take turns under one lock, so a second start never adds a second watcher.
//
// Phones rotate their private addresses, so the cache is bounded: it keeps the kMaxAddresses most
// recently heard addresses and drops the oldest with its record.
class BleScanner final : public IBluetoothScanner {
public:
    static constexpr std::size_t kMaxAddresses = 512;

    BleScanner() = default;
    ~BleScanner();
    BleScanner(const BleScanner&) = delete;
    BleScanner& operator=(const BleScanner&) = delete;

    void start() override;
    void stop(bool clearAll) override;
    bool getScanningFlag() override { return scanning_.load(); }
    void setScanningFlag(bool flag) override { scanning_.exchange(flag); }
    // Sets the scanning flag when it is clear, in one step; false when it was set.
    bool claimScanningFlag() {
        bool clear = false;
        return scanning_.compare_exchange_strong(clear, true);
    }
    bool getAutoScanFlag() override { return autoScan_.load(); }
    void setAutoScanFlag(bool flag) override { autoScan_.exchange(flag); }
    void setListener(IDeviceManager* listener) override { listener_.exchange(listener); }

    // The upkeep: a watcher that the platform aborted (radio gone and back, adapter reset) hears
    // nothing more; it is replaced by a new one. True when a restart was made.
    bool restartIfAborted();
    // A watcher is running (started and not stopped by its owner).
    bool hasWatcher();

    // One received packet: the watcher's Received handler. Public for the fuzz target and the
    // benchmark, which feed raw events.
    void DeviceReceived(const platform::BleAdvertisementReceived& event);

    // Told the id of each same-account phone heard (the remembered-device manager attaches it).
    void setNearbyHandler(std::function<void(const std::string& id)> handler);

    std::size_t cacheSize() const;
    // A copy of the cached record of address; false when there is none.
    bool cachedRecord(std::uint64_t address, AdvertisementRecord& out) const;

private:
    // Caller holds watcherMutex_.
    void startLocked();
    void releaseWatcherLocked();
    // Stores the section in the address's record (a new record when absent) and returns a copy.
    AdvertisementRecord storeSection(std::uint64_t address, bool scanResponse, const std::vector<std::uint8_t>& data);
    void reportSameAccountPhone(const osko::bledevice& device);

    std::mutex watcherMutex_;
    std::shared_ptr<platform::IBleAdvertisementWatcher> watcher_;
    platform::IBleAdvertisementWatcher::HandlerToken token_ = 0;

    std::atomic<bool> scanning_{false};
    std::atomic<bool> autoScan_{true};
    std::atomic<IDeviceManager*> listener_{nullptr};

    mutable std::mutex cacheMutex_;
    struct CacheEntry {
        AdvertisementRecord record;
        std::list<std::uint64_t>::iterator age;
    };
    std::map<std::uint64_t, CacheEntry> cache_;
    std::list<std::uint64_t> ages_;  // most recently heard first

    std::mutex nearbyMutex_;
    std::function<void(const std::string&)> nearby_;
};
