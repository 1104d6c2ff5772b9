#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace osko {

// Requests of the service to the PC suite's local server. Each posts one body with a fresh
// MsgClient and reduces the suite's JSON answer ({"code":"000000" on success, "data":...}) to a
// bool. No answer at all counts as success for a bury point and as a free PC for the busy
// question, and as failure for a connect request and the device-info query. A malformed answer
// (not JSON, members missing or of another type) is logged and gives false.
class NetworkInteraction {
public:
    // Posts the usage-event text, unframed, to "/buryPoint".
    static bool sendBuryPoint(const std::string& buryPoint);
    // Asks "/isConnectBusy?deviceType=<type>" whether the PC may take a device of this type.
    // Not busy: busyDeviceType "" and connectStatus "unconnect". Busy: they take the answer's
    // "deviceType" and "linkGlance" when present. Both stay untouched otherwise.
    static bool IsDeviceConnectable2(const std::string& deviceType, std::string& busyDeviceType,
                                     std::string& connectStatus);
    // Posts the connect request to "/connectDevice". result is preset to {"code":20000,"reason":"UNKNOWN"}
    // and, on success, takes the answer's "data"."code" and "data"."reason".
    static bool ConnectDevice(const nlohmann::json& request, nlohmann::json& result);
    // Asks "/pcDeviceInfo"; on success out becomes the answer's "data", on a refusal the whole answer.
    static bool getPcDeviceInfo(nlohmann::json& out);
    // Posts the compact JSON of body, framed, to url; true when the answer's "code" is "000000".
    static bool sendHttpRequest(const std::string& url, const nlohmann::json& body);
    // "http://127.0.0.1:<PC suite port><path>"
    static std::string tarnboxUrl(const std::string& path);
};

}  // namespace osko
