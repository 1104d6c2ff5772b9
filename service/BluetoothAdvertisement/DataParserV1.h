#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "BluetoothAdvertisement/IDataParser.h"

class AdvertisementSection;

// The long form of a phone's first payload version (format byte 0x20), 26 bytes from the start
// of the section, company identifier included.
struct AdvertisementDataV1 {
    static constexpr std::uint8_t kFormat = 0x20;
    static constexpr std::size_t kSize = 26;

    std::uint8_t format = 0;              // offset 2
    std::uint8_t version = 0;             // offset 3: bit 7 required; 0x20 name and 0x10 account abbreviated
    std::uint8_t mask = 0;                // offset 4: 1 PC, 2 phone, 3 pad
    std::array<std::uint8_t, 4> id{};     // offset 5
    std::array<std::uint8_t, 6> name{};   // offset 9: whole name zero-padded, or first 3 + last 3 bytes
    std::array<std::uint8_t, 4> hash{};   // offset 15: first bytes of SHA-256(account open id); 0: none
    std::array<std::uint8_t, 6> account{};  // offset 19: whole account zero-padded, or first 3 + last 3 bytes
    std::uint8_t guide = 0;               // offset 25

    static AdvertisementDataV1 read(const AdvertisementSection& section);
};

// The phones' first payload version: the long form above and a short form (format byte 0x04:
// version, mask, a 6-byte id and the rest of the section as the UTF-8 name).
class DataParserV1 final : public IDataParser {
public:
    static constexpr std::uint8_t kFormatShort = 0x04;
    static constexpr std::size_t kShortNameOffset = 11;

    // This parser reads single sections only: always an empty id.
    std::string parseWithScanResponse(int advLength, const std::uint8_t* adv, int scanResponseLength,
                                      const std::uint8_t* scanResponse, osko::bledevice& out,
                                      std::uint64_t address) const override;
    std::string parse(int length, const std::uint8_t* section, osko::bledevice& out,
                      std::uint64_t address) const override;
    bool isValidDevice(const IBrocastDevice& record) const override;

    // The shown name of an abbreviated long-form name: each group of three bytes loses the bytes
    // of a multi-byte character cut by the abbreviation (a byte with bit 7 set next to an ASCII
    // byte becomes a blank), and the groups are joined with "****".
    static std::string abbreviatedName(std::array<std::uint8_t, 6> name);
    // The account as shown: up to its first zero byte; abbreviated ones longer than 5 bytes read
    // first three bytes, "****", the rest.
    static std::string shownAccount(const std::array<std::uint8_t, 6>& account, bool full);

private:
    std::string parseLong(const AdvertisementSection& section, osko::bledevice& out, std::uint64_t address) const;
    std::string parseShort(const AdvertisementSection& section, osko::bledevice& out, std::uint64_t address) const;
};
