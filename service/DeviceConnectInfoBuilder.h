#pragma once

#include <cstdint>
#include <string>

namespace osko {

// The connection request of one phone as a PC-client frontend hands it over: filled by the
// connection flow from the phone's request, read (and in part rewritten) by the frontend.
class DeviceConnectInfoBuilder {
public:
    struct currentRequestConnectDeviceInfo {
        std::string phoneIp;        // the phone's address on the shared network
        std::string phoneName;      // the phone's display name
        std::string transformId;    // the device key the prompts remember (first 4 characters of the host id)
        std::string account;        // the phone's account name; masked in place before the PC suite sees it
        std::string connectMedium;  // "BLE" or "WLAN"
        std::string openId;         // the phone account's open id (over Bluetooth its short hash); blanks removed in place
        std::string deviceType;     // "phone" or "pad"
        std::string extraInfo;      // a JSON object text that may hold "port"
        std::int32_t replyValue = 0;  // what the running client answered to the hand-off
        std::int32_t seqNo = 0;       // sequence number of the hand-off, passed to the client
        bool autoConnect = false;     // whether the client connects without asking again
    };
};

using DeviceConnectInfo = DeviceConnectInfoBuilder::currentRequestConnectDeviceInfo;

}  // namespace osko
