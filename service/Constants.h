#pragma once

#include <cstdint>
#include <string>

// The service's fixed vocabulary. Users compare these texts by content.

namespace StepResultWords {
// Status words of a connection step.
inline const std::string OK = "OK";
inline const std::string FAILED = "FAILED";
inline const std::string CANCEL = "CANCEL";
inline const std::string BUSY = "BUSY";
inline const std::string REJECT = "REJECT";
inline const std::string TIMEOUT = "TIMEOUT";
inline const std::string STATE_ERROR = "STATE_ERROR";
inline const std::string RECEIVER_EXTRACHARACTERISTICS_ERROR = "RECEIVER_EXTRACHARACTERISTICS_ERROR";
inline const std::string OPEN_AP = "OPEN_AP";
inline const std::string OPEN_WIFI_ERROR = "OPEN_WIFI_ERROR";
inline const std::string PRECONNECT_ERROR = "PRECONNECT_ERROR";
// Reserved: part of the vocabulary, returned or compared by nothing.
inline const std::string BLE_ERROR = "BLE_ERROR";
inline const std::string CONFIGURATIONDESCRIPTOR_ERROR = "CONFIGURATIONDESCRIPTOR_ERROR";
inline const std::string REQUEST_CHARACTERISTICS_ERROR = "REQUEST_CHARACTERISTICS_ERROR";
inline const std::string MACISEMPTY = "MACISEMPTY";
inline const std::string PHONECANCEL = "PHONECANCEL";
// Device types.
inline const std::string PHONE = "phone";
inline const std::string PAD = "pad";
inline const std::string PC = "pc";
}  // namespace StepResultWords

// Usage-event ids.
namespace BuryPointIds {
inline const std::string CONNECT_REQUEST_HANDLED = "R688|10159";    // a phone's connection request was handled
inline const std::string CONNECT_PROMPT_ANSWERED = "R688|10160";    // the user answered the connection prompt
inline const std::string USB_FAST_CONNECT_TOAST = "R688|10249";     // the USB fast-connection toast was shown
inline const std::string PRECONNECT_ENDED = "R688|10253";           // a pre-connect attempt ended
inline const std::string FIRST_PRECONNECT_ENDED = "R688|10254";     // the first pre-connect after start or log-on ended
inline const std::string DEVICE_LIST_FETCHED = "R688|10269";        // one fetch of the remembered-device list
inline const std::string WIFI_DIRECT_DISCONNECTED = "R688|10272";   // a Wi-Fi Direct share was disconnected
}  // namespace BuryPointIds

// The Bluetooth SIG company identifier under which the PC and the maker's phones put their
// manufacturer data in BLE advertisements. 0xFFFF is the value the SIG keeps for tests and
// internal use; a registered identifier replaces it here and nowhere else.
namespace BleCompany {
inline constexpr std::uint16_t MAKER_ID = 0xFFFF;
}  // namespace BleCompany

// "[" + the decimal process id + "]": the opening of every log line.
const std::string& ProcessTag();
