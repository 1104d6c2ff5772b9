/*
 * Turns a phone's advertisement section, plus an optional scan response, into a device record.
 * AdvertisementDataV2::read first lays the bytes out as fields without judging them;
 * parseWithScanResponse then tests the version, kind and flag bits, puts the name together and
 * fills the record. Size and company identifier are tested before the read, and out is assigned
 * only after the last test, so a refused payload leaves it as it was.
 */
#include "BluetoothAdvertisement/DataParserV2.h"

#include "BluetoothAdvertisement/AdvertisementSection.h"
#include "Utils/LogMacros.h"
#include "platform/utf.h"

namespace {

constexpr std::uint8_t kVersionRequired = 0x80;
constexpr std::uint8_t kKindPhone = 0;
constexpr std::uint8_t kKindPad = 1;
constexpr std::uint8_t kFlagsARequired = 0x20;
constexpr std::uint8_t kFlagsBHash = 0x01;
constexpr std::uint8_t kFlagsBScanPrefix = 0x02;
constexpr std::uint8_t kFlagsBExtra = 0x04;
constexpr std::uint8_t kExtraGuide = 0x20;
// Head and tail of a long name that the advertisement itself carries.
constexpr std::size_t kNameEnds = 3;
constexpr std::size_t kNamePartMax = 2 * kNameEnds;
// The scan response: company identifier, then optionally four bytes, then the name's middle.
constexpr std::size_t kScanNameOffset = 2;
constexpr std::size_t kScanPrefix = 4;

}  // namespace

AdvertisementDataV2 AdvertisementDataV2::read(const AdvertisementSection& section) {
    AdvertisementDataV2 d;
    d.version = section.at(2);
    d.kind = section.at(3);
    d.idArea = section.array<6>(4);
    d.flagsA = section.at(10);
    d.nameLength = section.at(12);
    d.namePartLength = d.nameLength <= kNamePartMax ? d.nameLength : kNamePartMax;
    d.namePart = section.array<6>(kNameOffset);
    // Bytes of the part past the name's length are not part of the name.
    for (std::size_t i = d.namePartLength; i < kNamePartMax; ++i) d.namePart[i] = 0;
    // From here offsets depend on the name length: a 4-byte name puts flagsB at 13 + 4 = 17, a
    // 20-byte name fills the six-byte part and puts it at 19.
    std::size_t pos = kNameOffset + d.namePartLength;
    d.flagsB = section.at(pos++);
    if (d.flagsB & kFlagsBHash) {
        d.hash = section.array<4>(pos);
        // The extra byte follows the hash when there is one and takes its place otherwise: with
        // flagsB at 19 it is at 24 or at 20.
        pos += 4;
    }
    if (d.flagsB & kFlagsBExtra) d.extra = section.at(pos);
    return d;
}

std::string DataParserV2::parse(int, const std::uint8_t*, osko::bledevice&, std::uint64_t) const {
    return std::string();
}

std::string DataParserV2::parseWithScanResponse(int advLength, const std::uint8_t* adv, int scanResponseLength,
                                                const std::uint8_t* scanResponse, osko::bledevice& out,
                                                std::uint64_t address) const {
    const AdvertisementSection section(advLength, adv);
    const AdvertisementSection scan(scanResponseLength, scanResponse);
    // The minimum covers a one-byte name and its flagsB (13 + 1 + 1 = 15). A longer name, the hash
    // or the extra byte may still run past the end, where reads give zero.
    if (section.size() < AdvertisementDataV2::kMinSize || !section.beginsWithMakerId()) {
        OSKO_LOG(1, "no second-version phone payload: %zu bytes", section.size());
        return std::string();
    }
    // No scan response is fine, but another maker's drops the payload even when the name is short
    // enough not to need it.
    if (scan.size() > 0 && !scan.beginsWithMakerId()) {
        OSKO_LOG(2, "phone payload dropped: scan response of %zu bytes is not the maker's", scan.size());
        return std::string();
    }
    const AdvertisementDataV2 d = AdvertisementDataV2::read(section);
    if ((d.version & kVersionRequired) == 0) {
        OSKO_LOG(1, "no second-version phone payload: version 0x%02x", d.version);
        return std::string();
    }
    // Only the low four bits select the kind: 0x11 is still a pad.
    const std::uint8_t kind = d.kind & 0x0F;
    if (kind != kKindPhone && kind != kKindPad) {
        OSKO_LOG(1, "second-version payload refused: kind 0x%02x", d.kind);
        return std::string();
    }
    if ((d.flagsA & kFlagsARequired) == 0) {
        OSKO_LOG(1, "second-version payload refused: flags 0x%02x", d.flagsA);
        return std::string();
    }

    // The part has no terminating zero, so each piece below is taken with an explicit length.
    const char* part = reinterpret_cast<const char*>(d.namePart.data());
    std::string name;
    if (d.nameLength <= kNamePartMax) {
        name.assign(part, d.namePartLength);
    } else if (scan.size() == 0 || d.nameLength > kMaxNameBytes) {
        // Without the middle (or with one too long to hold) the name is shown abbreviated.
        if (scan.size() != 0) OSKO_LOG(2, "phone name of %u bytes shown abbreviated", unsigned(d.nameLength));
        name = std::string(part, kNameEnds) + "****" + std::string(part + kNameEnds, kNameEnds);
    } else {
        // A 20-byte name has 20 - 6 = 14 middle bytes, read from offset 2, or from 6 when the
        // prefix flag is set.
        const std::size_t middleOffset = kScanNameOffset + ((d.flagsB & kFlagsBScanPrefix) ? kScanPrefix : 0);
        // Middle bytes the scan response does not carry read as zero, which ends the name there.
        name = std::string(part, kNameEnds) + scan.bytes(middleOffset, d.nameLength - kNamePartMax) +
               std::string(part + kNameEnds, kNameEnds);
    }

    osko::bledevice r;
    r.address = address;
    r.version = d.version;
    r.deviceType = kind == kKindPad ? "pad" : "phone";
    r.id = AdvertisementSection::hex(std::array<std::uint8_t, 4>{d.idArea[0], d.idArea[1], d.idArea[2], d.idArea[3]});
    // An abbreviated name may end inside a character: the pieces show as U+FFFD.
    r.deviceName = platform::utf::utf8Lossy(AdvertisementSection::upToZero(name));
    // Without flagsB 0x01 the hash is still four zero bytes here.
    r.openId = AdvertisementSection::openIdFromHash(d.hash);
    r.isOpenIdSame = AdvertisementSection::isPcAccountHash(d.hash);
    if (d.extra & kExtraGuide) r.guide = 1;
    r.appType = 1;
    r.last_update_time = osko::bledevice::nowMs();
    out = std::move(r);
    // r has been moved from, so the id is read from out.
    return out.id;
}

// A name length of 0 still parses to an id, but with an empty name; such a record fails here.
bool DataParserV2::isValidDevice(const IBrocastDevice& record) const {
    return !record.getString("id").empty() && !record.getString("deviceName").empty();
}
