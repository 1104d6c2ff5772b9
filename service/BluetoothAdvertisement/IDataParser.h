#pragma once

#include <cstdint>
#include <string>

#include "DeviceHandler/IBrocastDevice.h"
#include "DeviceHandler/bledevice.h"

// Turns the maker's manufacturer-data section of a phone's BLE advertisement into a device record.
// A section is the data of one advertising data structure (the bytes after its type byte),
// beginning with the company identifier, low byte first. A parser reads only below the length it
// is given (positions past it read as zero) and either returns a non-empty id with out set to a
// fresh record, or returns an empty id and leaves out as it was. Parsers hold no state.
class IDataParser {
public:
    // The advertisement section together with the scan-response section (length 0: none).
    virtual std::string parseWithScanResponse(int advLength, const std::uint8_t* adv, int scanResponseLength,
                                              const std::uint8_t* scanResponse, osko::bledevice& out,
                                              std::uint64_t address) const = 0;
    // One advertisement section.
    virtual std::string parse(int length, const std::uint8_t* section, osko::bledevice& out,
                              std::uint64_t address) const = 0;
    // The record has an id and a name to show.
    virtual bool isValidDevice(const IBrocastDevice& record) const = 0;

protected:
    ~IDataParser() = default;
};
