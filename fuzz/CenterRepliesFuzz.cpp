// A connection center's reply body as the client takes it: parsed and judged by the client's reply
// hook as the "/device/list" reply, then, when accepted, merged into the remembered-device
// manager; and judged as an "/event/get" reply and read into an event record.
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ConnectCenter/GatewayServer.h"
#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "DeviceHandler/DeviceWaitForPreConnectManager.h"
#include "FuzzPlatform.h"

using nlohmann::json;

namespace {

bool codeIsZero(const json& reply) {
    const auto code = reply.find("code");
    return code != reply.end() && code->is_number() && code->get<double>() > -1.0 && code->get<double>() < 1.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzPlatform platform;
    static GatewayServer center("https://connection-center.tarnbox.invalid", 30);
    const std::string body(reinterpret_cast<const char*>(data), size);

    Poco::Net::HTTPRequest listRequest(Poco::Net::HTTPRequest::HTTP_GET, "/device/list");
    Poco::Net::HTTPResponse response;
    json list;
    const bool accepted = center.takeReply(listRequest, response, body, list);
    // Accepted only as an object with a numeric "code" of 0 and a text "msg".
    if (accepted) {
        FUZZ_CHECK(list.is_object());
        FUZZ_CHECK(codeIsZero(list));
        FUZZ_CHECK(list.contains("msg") && list["msg"].is_string());
        const auto manager = DeviceWaitForPreConnectManager::getInstance();
        manager->clearAllDevices();
        const bool merged = manager->updateFarawayDevices(list);
        FUZZ_CHECK(merged == DeviceWaitForPreConnectManager::parseFarawayDevices(list).has_value());
        for (const auto& device : manager->getFarawayDevices()) (void)device->toDeviceListJson().dump();
    }

    Poco::Net::HTTPRequest getRequest(Poco::Net::HTTPRequest::HTTP_POST, "/event/get?eventId=e");
    json reply;
    if (center.takeReply(getRequest, response, body, reply)) {
        EventRecord record;
        record.retMsg = "before";
        const bool read = GatewayServer::readEventRecord(reply, record);
        const auto d = reply.find("data");
        const bool hasText = d != reply.end() && d->is_object() && d->contains("retMsg") && (*d)["retMsg"].is_string();
        if (!read) {
            FUZZ_CHECK(record.retMsg == "before");  // a record that does not read is left whole
        } else if (hasText) {
            FUZZ_CHECK(record.retMsg == (*d)["retMsg"].get<std::string>());
        } else {
            FUZZ_CHECK(record.retMsg == "before");
        }
        (void)json(record).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return 0;
}
