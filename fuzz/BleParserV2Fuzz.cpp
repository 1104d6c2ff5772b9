// An advertisement and scan-response pair offered to the second-version phone payload parser. The
// first input byte tells how many of the following bytes are the advertisement; the rest is the
// scan response.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "BluetoothAdvertisement/DataParserV2.h"
#include "FuzzPlatform.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static const DataParserV2 parser{};
    if (size < 1 || size > 4096) return 0;
    const std::size_t advLength = std::min<std::size_t>(data[0], size - 1);
    // Exactly sized copies, so a read past either section is caught.
    const std::vector<std::uint8_t> adv(data + 1, data + 1 + advLength);
    const std::vector<std::uint8_t> scan(data + 1 + advLength, data + size);
    osko::bledevice record;
    record.deviceName = "before";
    const std::string id = parser.parseWithScanResponse(static_cast<int>(adv.size()), adv.data(),
                                                        static_cast<int>(scan.size()), scan.data(), record, 7);
    if (id.empty()) {
        FUZZ_CHECK(record.deviceName == "before");
        return 0;
    }
    FUZZ_CHECK(adv.size() >= 15);
    FUZZ_CHECK(id == record.id && id.size() == 8);
    // Each byte that is not UTF-8 is shown as U+FFFD, 3 bytes: the name is UTF-8 whatever was sent.
    FUZZ_CHECK(record.deviceName.size() <= 3 * DataParserV2::kMaxNameBytes);
    FUZZ_CHECK(platform::utf::isUtf8(record.deviceName));
    FUZZ_CHECK(record.deviceName.find('\0') == std::string::npos);
    FUZZ_CHECK(record.guide <= 1);
    FUZZ_CHECK(record.rssi == -128 && record.appType == 1 && record.address == 7);
    FUZZ_CHECK(record.deviceType == "phone" || record.deviceType == "pad");
    FUZZ_CHECK(record.openId.empty() || record.openId.size() == 8);
    // Without the scan response a name is never longer than the abbreviated form.
    osko::bledevice alone;
    if (!parser.parseWithScanResponse(static_cast<int>(adv.size()), adv.data(), 0, nullptr, alone, 7).empty()) {
        FUZZ_CHECK(alone.deviceName.size() <= 6 * 3 + 4);
        FUZZ_CHECK(alone.id == record.id);
    }
    return 0;
}
