// Raw advertisement events, as the platform's watcher would deliver them, through the BLE
// scanner's received handler. The input is a run of packets: an address byte (a small set of
// addresses, so packets of one address meet in the cache), the advertisement type, a section
// count, then per section a length byte, a type byte and the data.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BluetoothAdvertisement/BleScanner.h"
#include "DeviceHandler/BleDevicesManager.h"
#include "FuzzPlatform.h"

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static BleDevicesManager registry;
    if (size > 8192) return 0;
    registry.clearAllDevices();
    BleScanner scanner;
    scanner.setListener(&registry);
    Reader in{data, size};
    while (in.more()) {
        platform::BleAdvertisementReceived event;
        event.address = 0xA1B2C3D40000ull | in.byte();
        event.type = static_cast<platform::BleAdvertisementType>(in.byte() % 6);
        const int sections = in.byte() % 5;
        for (int s = 0; s < sections && in.more(); ++s) {
            platform::BleDataSection section;
            const std::size_t length = in.byte();
            section.dataType = in.byte();
            for (std::size_t i = 0; i < length && in.more(); ++i) section.data.push_back(in.byte());
            if (section.dataType == 0xFF && section.data.size() >= 2) {
                event.manufacturerData.push_back(
                    {static_cast<std::uint16_t>(section.data[0] | (section.data[1] << 8)),
                     std::vector<std::uint8_t>(section.data.begin() + 2, section.data.end())});
            }
            event.sections.push_back(std::move(section));
        }
        scanner.DeviceReceived(event);
        FUZZ_CHECK(scanner.cacheSize() <= BleScanner::kMaxAddresses);
        AdvertisementRecord record;
        if (scanner.cachedRecord(event.address, record)) {
            FUZZ_CHECK(record.advLen >= 0 && record.advLen <= static_cast<int>(AdvertisementRecord::kSectionBytes));
            FUZZ_CHECK(record.scanResponseLen >= 0 &&
                       record.scanResponseLen <= static_cast<int>(AdvertisementRecord::kSectionBytes));
        }
    }
    // Every registered phone has an id and a name, and its texts are UTF-8 whatever the phone sent,
    // so it has its place in every list.
    for (const auto& d : registry.getAllDevices()) {
        FUZZ_CHECK(!d.id.empty());
        FUZZ_CHECK(!d.deviceName.empty());
        FUZZ_CHECK(!d.toJson().dump().empty());
    }
    return 0;
}
