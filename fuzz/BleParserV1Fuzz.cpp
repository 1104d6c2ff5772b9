// A manufacturer-data section offered to the first-version phone payload parser.
#include <cstdint>
#include <string>

#include "BluetoothAdvertisement/DataParserV1.h"
#include "FuzzPlatform.h"
#include "platform/utf.h"

namespace {

bool isLowerHex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static const DataParserV1 parser{};
    if (size > 4096) return 0;
    osko::bledevice record;
    record.deviceName = "before";
    const std::string id = parser.parse(static_cast<int>(size), data, record, 0x112233445566);
    if (id.empty()) {
        // A refused section leaves the caller's record alone.
        FUZZ_CHECK(record.deviceName == "before");
        return 0;
    }
    FUZZ_CHECK(id == record.id);
    FUZZ_CHECK(isLowerHex(id));
    FUZZ_CHECK(record.address == 0x112233445566);
    FUZZ_CHECK(record.deviceName.find('\0') == std::string::npos);
    FUZZ_CHECK(record.account.find('\0') == std::string::npos);
    // Whatever the phone sent, the record's texts are UTF-8, so its list entry serialises.
    FUZZ_CHECK(platform::utf::isUtf8(record.deviceName) && platform::utf::isUtf8(record.account));
    FUZZ_CHECK(!record.toJson().dump().empty());
    if (record.appType == 1) {
        // Long form: a 4-byte id, a name of at most 6 bytes and an account of at most 6 bytes
        // (each 0x01 of the name and each byte that is not UTF-8 shown as 3 bytes), plus the stars
        // of an abbreviation.
        FUZZ_CHECK(id.size() == 8);
        FUZZ_CHECK(record.deviceName.size() <= 6 * 3 + 4);
        FUZZ_CHECK(record.account.size() <= 6 * 3 + 4);
        FUZZ_CHECK(record.openId.empty() || (record.openId.size() == 8 && isLowerHex(record.openId)));
        FUZZ_CHECK(record.isClientInstalled("tarnbox"));
    } else {
        // Short form: a 6-byte id and a name that is valid UTF-8 as the phone sent it.
        FUZZ_CHECK(record.appType == 2);
        FUZZ_CHECK(id.size() == 12);
        // Missing bytes read as zero: a section too short for a name gives an empty one.
        FUZZ_CHECK(record.deviceName.size() <= (size > 11 ? size - 11 : 0));
        FUZZ_CHECK(record.isClientInstalled("kapo"));
    }
    // Parsing the same bytes again gives the same record (the parser keeps no state), up to the time.
    osko::bledevice again;
    FUZZ_CHECK(parser.parse(static_cast<int>(size), data, again, 0x112233445566) == id);
    again.last_update_time = record.last_update_time;
    FUZZ_CHECK(again == record);
    return 0;
}
