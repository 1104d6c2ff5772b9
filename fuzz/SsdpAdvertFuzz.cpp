// A datagram on the discovery group: the advert filter, both advert forms and the store step.
#include <cstdint>
#include <string>
#include <string_view>

#include "DeviceHandler/LanDeviceJson.h"
#include "FuzzPlatform.h"
#include "SSDPSocket/SSDPSocket.h"
#include "WlanDevicesManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto* store = WlanDevicesManager::getInstance();
    store->clearDevices();
    SSDPSocket::handleDatagram(text, "10.77.0.3", "pc-open-id");
    // At most one phone per datagram, and what is stored came from this sender.
    const auto phones = store->getAllDevices();
    FUZZ_CHECK(phones.size() <= 1);
    for (const auto& p : phones) {
        FUZZ_CHECK(p.ips == std::vector<std::string>{"10.77.0.3"});
        FUZZ_CHECK(p.deviceId.size() <= size * 2);
        // Its texts are UTF-8 whatever the phone sent: the record serialises into every list.
        FUZZ_CHECK(!osko::deviceRecordToJson(p).dump().empty());
    }
    // The two parsers on their own.
    osko::wlandevice record;
    SSDPSocket::parserResponseData(text, record);
    SSDPSocket::parserTextData(text, record);
    return 0;
}
