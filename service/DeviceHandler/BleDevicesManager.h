#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BluetoothAdvertisement/DataParserV1.h"
#include "BluetoothAdvertisement/DataParserV2.h"
#include "DeviceHandler/IDeviceManager.h"

// The process-wide registry of the phones and pads found by BLE advertisement, and the owner of
// the two payload parsers. Every operation takes the registry's lock for its whole duration;
// records are kept by value and handed out as copies. It holds at most kMaxDevices records: a new
// phone beyond them takes the place of the one heard of longest ago, so phones announced without
// end (or ids that change with every advertisement) cost a bounded amount.
class BleDevicesManager final : public IDeviceManager {
public:
    static constexpr const char* kParserV1 = "parserV1";
    static constexpr const char* kParserV2 = "parserV2";
    static constexpr std::size_t kMaxDevices = 1024;

    // The process-wide registry, made on first use; never null, never destroyed before exit.
    static BleDevicesManager* getInstance();

    // A registry of its own (tests); the service uses getInstance().
    BleDevicesManager() = default;
    ~BleDevicesManager() = default;
    BleDevicesManager(const BleDevicesManager&) = delete;
    BleDevicesManager& operator=(const BleDevicesManager&) = delete;

    bool updateDevice(const std::string& id, const osko::bledevice& device) override;
    bool getDevice(const std::string& id, osko::bledevice& out) override;
    bool removeDevice(const std::string& id) override;
    bool addDevice(const std::string& id, const osko::bledevice& device) override;
    void clearAllDevices() override;
    std::vector<osko::bledevice> getAllDevices() override;
    std::vector<osko::bledevice> getDevicesByClient(const std::string& client) override;
    const IDataParser* getParser(const std::string& name) override;
    StoreResult storeDevice(const osko::bledevice& device, osko::bledevice* previous = nullptr) override;
    bool eraseExpired(const std::string& client, std::int32_t seconds, std::vector<osko::bledevice>& erased) override;

    std::size_t size();

private:
    // Under mutex_: room for one more record (the one heard of longest ago goes).
    void makeRoomLocked();

    std::mutex mutex_;
    std::map<std::string, osko::bledevice> devices_;
    // Stateless: used without the lock.
    DataParserV1 parserV1_;
    DataParserV2 parserV2_;
};
