#include "BluetoothConnect/ParserDataV1.h"

#include <nlohmann/json.hpp>

#include "Utils/JsonInt.h"
#include "Utils/LogMacros.h"
#include "platform/outside_json.h"

namespace {

// A reply's number as the JSON library's conversion to a 32-bit int gives it, without its
// undefined behaviour for floats an int cannot hold.
int replyNumber(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (const auto bits = osko::jsonint::lowBits32(value)) return static_cast<int>(static_cast<std::int32_t>(*bits));
    throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()),
                                             &value);
}

// The reply as an object with both keys; null when it is empty (-1) or no such object (5).
int parseReply(const std::string& text, nlohmann::json& out) {
    if (text.empty()) return ParserDataV1::kEmpty;
    try {
        out = platform::outsidejson::parse(text);
    } catch (const nlohmann::json::exception&) {
        // A syntax error, or a number the library cannot hold (1e400): either way no reply.
        OSKO_LOG(2, "recvData json::parse_error ");
        return ParserDataV1::kMalformed;
    }
    if (!out.is_object() || !out.contains("state") || !out.contains("response_code")) return ParserDataV1::kMalformed;
    return ParserDataV1::kAccepted;
}

}  // namespace

int ParserDataV1::parserFirstData(std::string text) {
    nlohmann::json reply;
    if (const int r = parseReply(text, reply); r != kAccepted) return r;
    const int state = replyNumber(reply["state"]);
    const int code = replyNumber(reply["response_code"]);
    if (state == -1) return kEmpty;
    if (state != 0) return kBusy;
    if (code != 0) return kRejected;
    OSKO_LOG(2, "Statistical test6");
    return kAccepted;
}

int ParserDataV1::parserSecondData(std::string text, std::string& address) {
    nlohmann::json reply;
    if (const int r = parseReply(text, reply); r != kAccepted) return r;
    (void)replyNumber(reply["state"]);  // its value decides nothing, but it must be a number
    const int code = replyNumber(reply["response_code"]);
    if (code == 3) return kCancelled;
    if (code == 2 && reply.contains("ssid")) address = reply["ssid"].get<std::string>();
    return kAddress;
}
