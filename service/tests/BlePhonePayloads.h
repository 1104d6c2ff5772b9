#pragma once

// Phones' BLE advertisement sections as the maker's phones lay them out, field by field, for the
// tests of the parsers, the scanner and the connect road.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Constants.h"

namespace blepayloads {

using Bytes = std::vector<std::uint8_t>;

inline const std::uint8_t kMakerLow = BleCompany::MAKER_ID & 0xFF;
inline const std::uint8_t kMakerHigh = BleCompany::MAKER_ID >> 8;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Every byte of a literal, zero bytes included (not its terminator).
template <std::size_t N>
Bytes bytesOf(const char (&literal)[N]) {
    return Bytes(literal, literal + N - 1);
}

// A long-form first-version phone section, laid out field by field.
struct LongForm {
    std::uint8_t version = 0x81;
    std::uint8_t mask = 2;
    Bytes id{0x0A, 0x0B, 0x0C, 0x0D};
    Bytes name = bytesOf("phone1");
    Bytes hash{0, 0, 0, 0};
    Bytes account = bytesOf("bob\0\0\0");
    std::uint8_t guide = 0;

    Bytes bytes() const {
        Bytes b{kMakerLow, kMakerHigh, 0x20, version, mask};
        b.insert(b.end(), id.begin(), id.end());
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), hash.begin(), hash.end());
        b.insert(b.end(), account.begin(), account.end());
        b.push_back(guide);
        return b;
    }
};

inline Bytes shortForm(std::uint8_t version, std::uint8_t mask, const Bytes& name) {
    Bytes b{kMakerLow, kMakerHigh, 0x04, version, mask, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// A second-version advertisement section.
struct V2Form {
    std::uint8_t version = 0x82;
    std::uint8_t kind = 0;
    Bytes idArea{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
    std::uint8_t flagsA = 0x20;
    std::uint8_t nameLength = 8;
    Bytes namePart = bytesOf("abcfgh");
    std::uint8_t flagsB = 0;
    Bytes tail;  // hash and extra byte, as flagsB announces them

    Bytes bytes() const {
        Bytes b{kMakerLow, kMakerHigh, version, kind};
        b.insert(b.end(), idArea.begin(), idArea.end());
        b.push_back(flagsA);
        b.push_back(0x00);
        b.push_back(nameLength);
        // The part is the whole name up to 6 bytes, else its first and last three bytes.
        for (std::size_t i = 0; i < std::min<std::size_t>(nameLength, 6); ++i)
            b.push_back(i < namePart.size() ? namePart[i] : 0);
        b.push_back(flagsB);
        b.insert(b.end(), tail.begin(), tail.end());
        while (b.size() < 15) b.push_back(0);
        return b;
    }
};

inline Bytes scanResponse(const Bytes& afterMaker) {
    Bytes b{kMakerLow, kMakerHigh};
    b.insert(b.end(), afterMaker.begin(), afterMaker.end());
    return b;
}

}  // namespace blepayloads
