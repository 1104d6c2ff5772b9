/*
 * Turns the first-version advertisement section of a phone into a device record. After the maker
 * id, the format byte chooses between the long form, with fixed fields for name and account, and
 * the short form, whose name runs to the end of the section. Both fill a local record and move it
 * to the caller's at the very end, so a refused payload returns an empty id and leaves out
 * unchanged. BleScanner takes the empty id as the sign to try the second parser.
 */
#include "BluetoothAdvertisement/DataParserV1.h"

#include "BluetoothAdvertisement/AdvertisementSection.h"
#include "Utils/LogMacros.h"
#include "Utils/Utf8Validator.h"
#include "platform/utf.h"

namespace {

constexpr std::uint8_t kVersionRequired = 0x80;
constexpr std::uint8_t kVersionNameShort = 0x20;
constexpr std::uint8_t kVersionAccountShort = 0x10;
constexpr std::uint8_t kMaskPc = 1;
constexpr std::uint8_t kMaskPad = 3;
// Tested in the mask byte of the short form only.
constexpr std::uint8_t kShortMaskReserved = 0x80;
// A control byte some phones put in their names; shown as U+25A1 (a white square).
constexpr char kNameControlByte = 0x01;
constexpr const char* kWhiteSquare = "\xE2\x96\xA1";

std::string replaceControlBytes(const std::string& name) {
    std::string out;
    // The reserve is only a starting size, since each replaced byte grows to three.
    out.reserve(name.size());
    for (char c : name) {
        if (c == kNameControlByte) out += kWhiteSquare;
        else out += c;
    }
    return out;
}

}  // namespace

// Offsets count from the start of the section, including the two bytes of the company identifier.
// The fields follow each other without gaps: the id takes bytes 5 to 8, the name 9 to 14, the hash
// 15 to 18, the account 19 to 24. A PC's payload has a six-byte address where the phone's id has
// four, so its later fields do not line up with these.
AdvertisementDataV1 AdvertisementDataV1::read(const AdvertisementSection& section) {
    AdvertisementDataV1 d;
    d.format = section.at(2);
    d.version = section.at(3);
    d.mask = section.at(4);
    d.id = section.array<4>(5);
    d.name = section.array<6>(9);
    d.hash = section.array<4>(15);
    d.account = section.array<6>(19);
    d.guide = section.at(25);
    return d;
}

// The first version is read from the advertisement alone, so this form of the call recognises
// nothing.
std::string DataParserV1::parseWithScanResponse(int, const std::uint8_t*, int, const std::uint8_t*, osko::bledevice&,
                                                std::uint64_t) const {
    return std::string();
}

std::string DataParserV1::parse(int length, const std::uint8_t* bytes, osko::bledevice& out,
                                std::uint64_t address) const {
    const AdvertisementSection section(length, bytes);
    if (!section.beginsWithMakerId()) {
        OSKO_LOG(1, "not the maker's data, %zu bytes", section.size());
        return std::string();
    }
    const std::uint8_t format = section.at(2);
    if (format == AdvertisementDataV1::kFormat) return parseLong(section, out, address);
    if (format == kFormatShort) return parseShort(section, out, address);
    // Other payload versions (the second version starts with its version byte here) are tried
    // by their own parser.
    OSKO_LOG(1, "no first-version phone payload: format 0x%02x", format);
    return std::string();
}

std::string DataParserV1::abbreviatedName(std::array<std::uint8_t, 6> name) {
    for (std::size_t group = 0; group < 6; group += 3) {
        for (std::size_t i = 0; i < 3; ++i) {
            std::uint8_t& b = name[group + i];
            // Each group of three bytes is one end of a longer name. A non-ASCII byte sharing its
            // group with a nonzero ASCII byte becomes a space, as it may be part of a cut
            // character: 41 E4 BD becomes 41 20 20, while E4 BD A0, one whole character, is kept.
            if ((b & 0x80) == 0) continue;
            for (std::size_t j = 0; j < 3; ++j) {
                const std::uint8_t other = name[group + j];
                if (j != i && other >= 1 && other <= 127) {
                    b = 0x20;
                    break;
                }
            }
        }
    }
    const std::string first(reinterpret_cast<const char*>(name.data()), 3);
    const std::string last(reinterpret_cast<const char*>(name.data()) + 3, 3);
    return first + "****" + last;
}

std::string DataParserV1::shownAccount(const std::array<std::uint8_t, 6>& account, bool full) {
    // The length is given because a six-byte account fills the field and has no terminator.
    std::string text = AdvertisementSection::upToZero(std::string(reinterpret_cast<const char*>(account.data()), 6));
    // Only a full field of six is split, so "138001" is shown as "138****001"; a shorter text
    // stays as it is even when marked abbreviated.
    if (!full && text.size() > 5) text = text.substr(0, 3) + "****" + text.substr(3, 3);
    return text;
}

std::string DataParserV1::parseLong(const AdvertisementSection& section, osko::bledevice& out,
                                    std::uint64_t address) const {
    const AdvertisementDataV1 d = AdvertisementDataV1::read(section);
    if ((d.version & kVersionRequired) == 0) {
        OSKO_LOG(1, "phone payload refused: version 0x%02x", d.version);
        return std::string();
    }
    // The version test alone does not keep PCs out: DataBuilderV1 sets 0x80 for an installed PC
    // suite, so its 0x81 gets this far.
    if (d.mask == kMaskPc) {
        OSKO_LOG(1, "a PC's payload, not a phone's");
        return std::string();
    }
    // The low four bits must not be zero: 0x91 passes as a whole name with an abbreviated account,
    // 0xB0 is refused.
    if ((d.version & 0x0F) == 0) {
        OSKO_LOG(1, "phone payload refused: version 0x%02x", d.version);
        return std::string();
    }

    osko::bledevice r;
    r.address = address;
    r.version = d.version;
    r.mask = d.mask;
    r.isDeviceNameFull = (d.version & kVersionNameShort) == 0;
    r.isAccountFull = (d.version & kVersionAccountShort) == 0;
    r.deviceType = d.mask == kMaskPad ? "pad" : "phone";
    r.rssi = 0;
    r.id = AdvertisementSection::hex(d.id);
    // Name and account are a phone's bytes, abbreviated ones cut anywhere: made valid UTF-8 here
    // (bytes that are not become U+FFFD), so the phone keeps a readable name in every list.
    r.account = platform::utf::utf8Lossy(shownAccount(d.account, r.isAccountFull));
    const std::string name = r.isDeviceNameFull ? std::string(reinterpret_cast<const char*>(d.name.data()), 6)
                                                : abbreviatedName(d.name);
    r.deviceName = platform::utf::utf8Lossy(replaceControlBytes(AdvertisementSection::upToZero(name)));
    r.openId = AdvertisementSection::openIdFromHash(d.hash);
    // This flag makes BleScanner report the phone as one of the same account.
    r.isOpenIdSame = AdvertisementSection::isPcAccountHash(d.hash);
    r.guide = d.guide;
    r.appType = 1;
    r.last_update_time = osko::bledevice::nowMs();
    out = std::move(r);
    return out.id;
}

std::string DataParserV1::parseShort(const AdvertisementSection& section, osko::bledevice& out,
                                     std::uint64_t address) const {
    const std::uint8_t version = section.at(3);
    const std::uint8_t mask = section.at(4);
    const std::array<std::uint8_t, 6> id = section.array<6>(5);
    // The sizes are unsigned, so without the test a section shorter than the offset would wrap to
    // a huge length.
    const std::size_t nameLength = section.size() > kShortNameOffset ? section.size() - kShortNameOffset : 0;
    const std::string name = section.bytes(kShortNameOffset, nameLength);

    const char* message = nullptr;
    int kind = 0;
    // message stays null for valid text. The whole rest of the section is checked, even bytes
    // after a zero that upToZero cuts off later, and a bad name drops the payload where the long
    // form would repair it.
    validateUtf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), message, kind);
    if (message != nullptr) {
        OSKO_LOG(2, "short phone payload dropped: name is not UTF-8 (%s)", message);
        return std::string();
    }
    if ((mask & kShortMaskReserved) != 0 || version == 0) {
        OSKO_LOG(1, "short phone payload refused: version 0x%02x mask 0x%02x", version, mask);
        return std::string();
    }

    // The short form carries no account or hash, so those fields keep their defaults.
    osko::bledevice r;
    r.address = address;
    r.version = version;
    r.mask = mask;
    r.rssi = 0;
    r.id = AdvertisementSection::hex(id);
    r.deviceName = AdvertisementSection::upToZero(name);
    r.appType = 2;
    r.last_update_time = osko::bledevice::nowMs();
    out = std::move(r);
    return out.id;
}

// Parsing can succeed without a name: a long form with a zero-filled name field returns its id and
// is turned away only here.
bool DataParserV1::isValidDevice(const IBrocastDevice& record) const {
    return !record.getString("id").empty() && !record.getString("deviceName").empty();
}
