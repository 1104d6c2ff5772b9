/*
 * Sends requests to the PC suite on a local port and turns its JSON answers into a yes or no, with
 * details in output arguments. Most calls go through postToSuite(), which builds the address from
 * a path; sendHttpRequest() takes a whole address instead. An answer counts as success by its
 * "code" alone. An empty reply has no single meaning: sendBuryPoint() and IsDeviceConnectable2()
 * take it as a yes, the other requests as a failure.
 */
#include "NetworkInteraction.h"

#include <Poco/URI.h>

#include "MsgClient/MsgClient.h"
#include "MsgServer/FramedMessage.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/outside_json.h"

namespace osko {
namespace {

const char* const kSuccessCode = "000000";

// A message to the PC suite as compact JSON. Its texts are valid UTF-8 where they came in from
// outside; should one not be, its bad bytes go as U+FFFD rather than the message being lost.
std::string compact(const nlohmann::json& message) {
    // The -1 keeps the text on one line. With the default error handler, dump() would throw on bad
    // UTF-8.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Posts body to the PC suite; the reply body, empty when there was no answer.
std::string postToSuite(const std::string& path, const std::string& body, bool* sent = nullptr) {
    MsgClient client;
    client.setUrl(NetworkInteraction::tarnboxUrl(path));
    std::string reply;
    const bool ok = client.Send(body, reply);
    // An empty reply alone does not tell a failed send from an answer without a body; callers that
    // need the difference pass sent.
    if (sent) *sent = ok;
    return reply;
}

// The answer as a JSON object; nullopt (logged) when it is not one.
std::optional<nlohmann::json> parseAnswer(const std::string& reply, const char* what) {
    nlohmann::json j = platform::outsidejson::parseOrDiscard(reply);
    // Valid JSON of another kind, such as an array or a number, is turned away too, so callers can
    // look up keys without checking the type again.
    if (j.is_discarded() || !j.is_object()) {
        OSKO_LOG(2, "%s: the PC suite's answer is not a JSON object (%zu bytes)", what, reply.size());
        return std::nullopt;
    }
    return j;
}

bool isSuccess(const nlohmann::json& answer) {
    const auto code = answer.find("code");
    // The type is tested before get_ref(), which throws on a mismatch. A numeric code, even 0, is
    // therefore no success.
    return code != answer.end() && code->is_string() && code->get_ref<const std::string&>() == kSuccessCode;
}

// The suite's explanation of a refusal: "data" as a text, or its JSON form when it is something else.
std::string refusalText(const nlohmann::json& answer) {
    const auto data = answer.find("data");
    if (data == answer.end()) return std::string();
    if (data->is_string()) return data->get<std::string>();
    try {
        // This dump() is strict and throws on bad UTF-8; the text is only for the log, so it is
        // then left empty.
        return data->dump();
    } catch (const nlohmann::json::exception&) {
        return std::string();
    }
}

}  // namespace

bool NetworkInteraction::sendBuryPoint(const std::string& buryPoint) {
    const std::string reply = postToSuite("/buryPoint", buryPoint);
    if (reply.empty()) return true;
    const auto answer = parseAnswer(reply, "bury point");
    if (!answer) return false;
    if (isSuccess(*answer)) return true;
    OSKO_LOG(2, "bury point error message: %s", refusalText(*answer).c_str());
    return false;
}

// True means free, or no reply at all. The output arguments are set to "unconnect" and empty when
// the suite says it is free, and filled from its answer when it is busy; on the other paths they
// keep the caller's values.
bool NetworkInteraction::IsDeviceConnectable2(const std::string& deviceType, std::string& busyDeviceType,
                                              std::string& connectStatus) {
    // The device type may come from a phone: encoded, it cannot change the request line.
    std::string encodedType;
    // The listed characters are escaped besides those encode() escapes anyway: "a&b=1" becomes
    // "a%26b%3D1" and stays one query value.
    Poco::URI::encode(deviceType, "!#$&'()*+,/:;=?@[]%", encodedType);
    const nlohmann::json request = {{"deviceType", nlohmann::json::array({deviceType})}, {"event", "DeviceConnectable"}};
    const std::string payload = compact(request);
    std::string framed;
    if (!frameHttpBody(payload, framed)) return false;
    const std::string reply = postToSuite("/isConnectBusy?deviceType=" + encodedType, framed);
    if (reply.empty()) return true;
    const auto answer = parseAnswer(reply, "connect busy");
    if (!answer) return false;
    if (!isSuccess(*answer)) {
        OSKO_LOG(2, "current pc have reject to connect as %s", refusalText(*answer).c_str());
        return false;
    }
    const auto data = answer->find("data");
    // The order matters: the key is looked up only in an object, and the const operator[] needs a
    // key that is present.
    if (data == answer->end() || !data->is_object() || !data->contains("isConnectBusy") ||
        !(*data)["isConnectBusy"].is_boolean()) {
        OSKO_LOG(2, "connect busy: the PC suite's answer has no isConnectBusy");
        return false;
    }
    if (!(*data)["isConnectBusy"].get<bool>()) {
        connectStatus = "unconnect";
        busyDeviceType.clear();
        return true;
    }
    OSKO_LOG(2, "current pc is connect busy!");
    // Both fields are optional; one that is absent or not a string leaves its argument as it was.
    if (const auto v = data->find("linkGlance"); v != data->end() && v->is_string()) connectStatus = v->get<std::string>();
    if (const auto v = data->find("deviceType"); v != data->end() && v->is_string()) busyDeviceType = v->get<std::string>();
    return false;
}

bool NetworkInteraction::ConnectDevice(const nlohmann::json& request, nlohmann::json& result) {
    const std::string body = compact(request);
    OSKO_LOG(2, " [INTERACTION][CONNSERVER_TO_TARNBOX] connect device request data= %s", body.c_str());
    // Indexing an array or a string by key would throw, so anything but an object is replaced; an
    // object keeps its other keys.
    if (!result.is_object()) result = nlohmann::json::object();
    // Set before sending, so that each return below leaves a code and a reason. They also remain
    // after a success whose data lacks usable ones.
    result["code"] = 20000;
    result["reason"] = "UNKNOWN";
    bool sent = false;
    const std::string reply = postToSuite("/connectDevice", body, &sent);
    if (!sent) return false;
    OSKO_LOG(2, " [INTERACTION][TARNBOX_TO_CONNSERVER] connect device respond data= %s", reply.c_str());
    if (reply.empty()) return false;
    const auto answer = parseAnswer(reply, "connect device");
    if (!answer) return false;
    if (!isSuccess(*answer)) {
        OSKO_LOG(2, "connect device error message: %s", refusalText(*answer).c_str());
        return false;
    }
    const auto data = answer->find("data");
    if (data != answer->end() && data->is_object()) {
        const auto code = data->find("code");
        const auto reason = data->find("reason");
        // Taken as a pair or not at all, so a code from the suite never stands beside the default
        // reason.
        if (code != data->end() && code->is_number() && reason != data->end() && reason->is_string()) {
            result["code"] = *code;
            result["reason"] = *reason;
        }
    }
    return true;
}

// On success out is the answer's "data", or null if there is none. On a refusal it is the whole
// answer, so the caller can read why. Without a reply in JSON it is untouched.
bool NetworkInteraction::getPcDeviceInfo(nlohmann::json& out) {
    bool sent = false;
    const std::string reply = postToSuite("/pcDeviceInfo", "pcDeviceInfo", &sent);
    if (!sent || reply.empty()) return false;
    nlohmann::json answer = platform::outsidejson::parseOrDiscard(reply);
    if (answer.is_discarded()) {
        OSKO_LOG(2, "pc device info: the PC suite's answer is not JSON (%zu bytes)", reply.size());
        return false;
    }
    if (answer.is_object() && isSuccess(answer)) {
        const auto data = answer.find("data");
        out = data != answer.end() ? *data : nlohmann::json();
        return true;
    }
    // The answer may be any JSON value here, and refusalText() is asked only about an object. The
    // move comes after, since this line still reads the answer.
    OSKO_LOG(2, "Get pc device info error message: %s", answer.is_object() ? refusalText(answer).c_str() : "");
    out = std::move(answer);
    return false;
}

std::string NetworkInteraction::tarnboxUrl(const std::string& path) {
    // Without an installed platform there are no settings to read, so a fixed port is used.
    const std::uint16_t port = platform::isInstalled() ? platform::current().settings.portTarnbox : std::uint16_t{9199};
    return MsgClient::localUrl(port, path);
}

bool NetworkInteraction::sendHttpRequest(const std::string& url, const nlohmann::json& body) {
    const std::string text = compact(body);
    std::string framed;
    if (!frameHttpBody(text, framed)) return false;
    MsgClient client;
    client.setUrl(url);
    std::string reply;
    // The returned flag is not needed: the reply decides, and an empty one is a failure.
    client.Send(framed, reply);
    if (reply.empty()) return false;
    const nlohmann::json answer = platform::outsidejson::parseOrDiscard(reply);
    if (!answer.is_discarded() && answer.is_object() && isSuccess(answer)) {
        OSKO_LOG(2, "send http request success!");
        return true;
    }
    OSKO_LOG(2, "send http request failed!");
    return false;
}

}  // namespace osko
