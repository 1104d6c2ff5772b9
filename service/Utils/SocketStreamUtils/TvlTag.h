#pragma once

#include <cstdint>

// The tag byte that opens every frame of the classic Bluetooth channel between the PC's RFCOMM
// service and a phone. The names are part of the log vocabulary and keep their spelling.
enum TvlTag : std::uint8_t {
    TAG_DISCONNECT_BLUETOOTH = 0,   // either side ends the exchange; the link is cut
    TAG_VERSION = 1,                // version record: the phone's first frame and the PC's answer
    TAG_NET_MODE = 2,               // network-share record: request, the PC's network, the result
    TAG_COMPUTER_REFUSE = 3,        // the PC refuses (no value) or is busy (one byte)
    TAG_PHONE_CANCEL = 4,           // the phone cancels the connection
    TAG_PHONE_CONNECT_AP_FAIL = 5,  // the phone could not join the PC's network
    TAG_CREATE_P2P_FAILE = 253,     // reserved: the PC could not create the Wi-Fi Direct group
    TAG_CREATE_AP_FAILE = 254,      // reserved: the PC could not create the hotspot
    TAG_NOT_SUPPORT_VERSION = 255,  // the phone's version is not supported
};
