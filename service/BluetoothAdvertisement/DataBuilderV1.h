#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BluetoothAdvertisement/IDataBuilder.h"

// The PC form of the first payload version: 27 bytes after the company identifier.
//
//   0  format 0x20
//   1  version: 0x01, + 0x10 account abbreviated, + 0x20 name abbreviated,
//      + 0x40 product client installed, + 0x80 PC suite installed
//   2  mask 0x01 (a PC)
//   3  the PC's Bluetooth address, 6 bytes in the adapter's order
//   9  computer name, 6 bytes: whole and zero-padded, or its first three and last three bytes
//  15  first 4 bytes of SHA-256 of the account's open id (zeros without one)
//  19  account, 6 bytes: whole and zero-padded, or first three and last three bytes
//  25  0x00 0x00
//
// Phones read it by the same rules as their own long form; mask 1 tells them it is a PC.
class DataBuilderV1 final : public IDataBuilder {
public:
    static constexpr std::size_t kPayloadSize = 27;
    static constexpr std::uint8_t kFormat = 0x20;
    static constexpr std::uint8_t kMaskPc = 0x01;
    static constexpr std::uint8_t kVersion = 0x01;
    static constexpr std::uint8_t kAccountAbbreviated = 0x10;
    static constexpr std::uint8_t kNameAbbreviated = 0x20;
    static constexpr std::uint8_t kKapoInstalled = 0x40;
    static constexpr std::uint8_t kTarnboxInstalled = 0x80;
    // Shown in place of a computer name the system does not give.
    static constexpr const char* kDisplayName = "Ferrin";
    // The system's computer-name buffer, in UTF-16 units with the terminator.
    static constexpr std::size_t kComputerNameUnits = 16;

    std::shared_ptr<DataWriter> createWriter() override;
    // Reads the PC's Bluetooth address, computer name, installed clients and account; null when the
    // PC has no Bluetooth address.
    std::shared_ptr<DataWriter> buildData() override;
    // "deviceId": the Bluetooth address as 12 lower-case hex digits once buildData found it.
    std::string getData(const std::string& key) override;

    // The name field from the system's answer (nullopt: the system gave no name). abbreviated is
    // set when the name needed six bytes or more.
    static std::array<std::uint8_t, 6> computerNameField(const std::optional<std::string>& systemName,
                                                         bool& abbreviated);
    // The account field; abbreviated is set when the account is longer than six bytes.
    static std::array<std::uint8_t, 6> accountField(std::string account, bool& abbreviated);

private:
    std::string deviceId_;
};
