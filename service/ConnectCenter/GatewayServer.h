#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ConnectCenter/Network.h"
#include "MsgHandler/EventRecords.h"

// The client of the connection center: the account's remembered phones and tablets, the PC's own
// record, the unbinding after sign-out, and the events the cloud and the PC clients exchange.
// The request hook sets the identity headers and refuses what the account state does not allow;
// the response hook accepts only replies whose "code" is 0.
class GatewayServer : public Network {
public:
    static constexpr int kTimeoutSeconds = 30;
    // Used when "switch_host.ini" names no connection center: a placeholder that never resolves;
    // an install sets its center there.
    static constexpr const char* kBuiltInBaseUrl = "https://connection-center.tarnbox.invalid";

    // The one client; the first call fixes the base URL ("Tarnbox.ConnectionCenterHost" of
    // "switch_host.ini", else the built-in one) for the client's life.
    static std::shared_ptr<GatewayServer> getInstance();
    // Drops the client; the next getInstance reads the base URL again (the service's stop, tests).
    static void releaseInstance();

    GatewayServer(std::string baseUrl, int timeoutSeconds);

    bool RequestInterceptor(Poco::Net::HTTPRequest& request, const nlohmann::json& body) override;
    bool ResponseInterceptor(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                             nlohmann::json& reply) override;

    // GET "/device/list": the whole reply.
    bool deviceList(nlohmann::json& reply);
    // POST "/device/report" with [record].
    bool deviceReport(const nlohmann::json& record);
    // POST "/device/unBind" with [deviceId]; sent only after a sign-out, with the last credentials.
    bool deviceUnbind(const std::string& deviceId);
    bool eventCreate(const EventCreateRecord& record);
    // POST "/event/get?eventId=<id percent-encoded>"; record filled from the reply's "data" object
    // (left as it was when the call fails, "data" is no object or does not read as a record).
    bool eventGet(const std::string& eventId, EventRecord& record);
    bool eventReport(const EventReportRecord& record);

    // An accepted "/event/get" reply into record: its "data" object read over the record's values
    // (nothing when "data" is no object). False, record untouched, when the object does not read.
    static bool readEventRecord(const nlohmann::json& reply, EventRecord& record);
    // Letters, digits and "-._~" stay; every other byte becomes %XX.
    static std::string percentEncode(const std::string& text);
    // A header value from a file or a caller: printable ASCII, no line break.
    static bool isHeaderSafe(const std::string& value);

private:
    bool post(const std::string& path, const nlohmann::json& body);
};
