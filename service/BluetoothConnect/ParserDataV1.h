#pragma once

#include <string>

#include "BluetoothConnect/IParserData.h"

// The phone replies of the BLE connection attempt: JSON objects with "state" and "response_code"
// (and, in the second reply, the phone's address under "ssid"). Keys match exactly; numbers are
// read as 32-bit integers (booleans as 0 and 1, fractions cut toward zero, wider integers keep
// their low 32 bits). A "state" or "response_code" that is not a number or boolean, or an "ssid"
// that is not a text, raises the JSON library's type error, which the caller handles. Pure
// functions of the text besides their log lines.
class ParserDataV1 final : public IParserData {
public:
    static constexpr int kEmpty = -1;
    static constexpr int kAccepted = 0;
    static constexpr int kBusy = 1;
    static constexpr int kAddress = 2;
    static constexpr int kCancelled = 3;
    static constexpr int kRejected = 4;
    static constexpr int kMalformed = 5;

    int parserFirstData(std::string text) override;
    // address is written only when the phone sent one (response_code 2 with "ssid").
    int parserSecondData(std::string text, std::string& address) override;
};
