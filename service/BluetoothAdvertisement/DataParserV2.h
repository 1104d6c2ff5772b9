#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "BluetoothAdvertisement/IDataParser.h"

class AdvertisementSection;

// The advertisement part of a phone's second payload version, read from the start of the section
// (company identifier included). Fields after the name part move with its length.
struct AdvertisementDataV2 {
    static constexpr std::size_t kMinSize = 15;
    static constexpr std::size_t kNameOffset = 13;

    std::uint8_t version = 0;                // offset 2: bit 7 required
    std::uint8_t kind = 0;                   // offset 3: low four bits 0 phone, 1 pad
    std::array<std::uint8_t, 6> idArea{};    // offset 4: the id is its first four bytes
    std::uint8_t flagsA = 0;                 // offset 10: bit 5 required
    std::uint8_t nameLength = 0;             // offset 12: bytes of the whole UTF-8 name
    std::size_t namePartLength = 0;          // the name length, at most 6
    std::array<std::uint8_t, 6> namePart{};  // offset 13: whole name, or its first 3 + last 3 bytes
    std::uint8_t flagsB = 0;                 // after the name part: 0x01 hash, 0x02 scan-response
                                             // prefix, 0x04 extra byte
    std::array<std::uint8_t, 4> hash{};      // when flagsB has 0x01
    std::uint8_t extra = 0;                  // when flagsB has 0x04: 0x20 sets the guide

    static AdvertisementDataV2 read(const AdvertisementSection& section);
};

// The phones' second payload version: an advertisement section whose long names are completed by
// the middle bytes carried in the scan response.
class DataParserV2 final : public IDataParser {
public:
    // The longest name put together from the advertisement and the scan response.
    static constexpr std::size_t kMaxNameBytes = 127;

    std::string parseWithScanResponse(int advLength, const std::uint8_t* adv, int scanResponseLength,
                                      const std::uint8_t* scanResponse, osko::bledevice& out,
                                      std::uint64_t address) const override;
    // This parser needs the advertisement and scan response together: always an empty id.
    std::string parse(int length, const std::uint8_t* section, osko::bledevice& out,
                      std::uint64_t address) const override;
    bool isValidDevice(const IBrocastDevice& record) const override;
};
