#pragma once

#include <string>

// Reads the two JSON replies a phone sends during a BLE connection attempt into small result
// numbers that the flow turns into its replies.
class IParserData {
public:
    // The phone's answer to the network it was sent: 0 accepted, 1 busy, 4 rejected, -1 no usable
    // answer, 5 not a reply.
    virtual int parserFirstData(std::string text) = 0;
    // The phone's report after it joined the network: 3 cancelled, 2 otherwise (address set when
    // the phone gave one), -1 empty, 5 not a reply.
    virtual int parserSecondData(std::string text, std::string& address) = 0;

protected:
    ~IParserData() = default;
};
