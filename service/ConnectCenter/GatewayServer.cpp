/*
 * Calls the connection center with the account's credentials and decides which calls may go out
 * and which replies count as success. Each call below ends in the inherited request(), which runs
 * RequestInterceptor before anything is sent and ResponseInterceptor once a status-200 reply has
 * been read. The first takes the identity headers from one snapshot of the account record and can
 * cancel the request; the second accepts only a JSON object with code 0 and a string msg. The
 * shared client sits in a slot guarded by its own mutex and is built at the first getInstance.
 */
#include "ConnectCenter/GatewayServer.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <cmath>
#include <mutex>

#include "MsgHandler/HandlerSupport.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "Utils/Utils.h"

#define GATEWAY_LOG(fmt, ...) OSKO_LOG_TAGGED(writeLog, "GatewayServer", 2, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kUnbindTarget = "/device/unBind";

std::mutex& instanceMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<GatewayServer>& instanceSlot() {
    static std::shared_ptr<GatewayServer> s;
    return s;
}

// "code" read as an int the way a number converts; nullopt when it is no number.
std::optional<long long> replyCode(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto code = reply.find("code");
    if (code == reply.end()) return std::nullopt;
    if (code->is_number_integer()) return code->get<long long>();
    if (code->is_number_unsigned()) return static_cast<long long>(code->get<unsigned long long>());
    if (code->is_number_float()) {
        const double d = code->get<double>();
        if (!std::isfinite(d)) return 1;  // never 0
        // The clamp keeps the cast inside long long's range: 1e30 becomes 1e18. The fraction is
        // cut toward zero, so 0.9 gives 0 and counts as success, while 1.9 gives 1 and is refused.
        return static_cast<long long>(std::trunc(std::fmax(std::fmin(d, 1e18), -1e18)));
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<GatewayServer> GatewayServer::getInstance() {
    // The lock is held while the client is built, so two first callers cannot make two clients.
    std::lock_guard lock(instanceMutex());
    auto& slot = instanceSlot();
    if (!slot) {
        std::string host = osko::Utils::getEnvironmentConfig("Tarnbox.ConnectionCenterHost");
        // The built-in host ends in ".invalid", which Network::exchange refuses, so without a
        // setting each call returns false and nothing is sent.
        if (host.empty()) host = kBuiltInBaseUrl;
        OSKO_LOG(2, " Tarnbox.ConnectionCenterHost, %s", host.c_str());
        slot = std::make_shared<GatewayServer>(host, kTimeoutSeconds);
    }
    // Callers get a shared pointer of their own, so a client in use outlives a releaseInstance.
    return slot;
}

void GatewayServer::releaseInstance() {
    std::shared_ptr<GatewayServer> old;
    {
        std::lock_guard lock(instanceMutex());
        // The swap only empties the slot; old is declared outside the locked block, so a client
        // that nobody else holds is destroyed after the mutex is free again.
        old.swap(instanceSlot());
    }
}

GatewayServer::GatewayServer(std::string baseUrl, int timeoutSeconds) { init(std::move(baseUrl), timeoutSeconds); }

bool GatewayServer::isHeaderSafe(const std::string& value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Refuses control bytes, CR and LF among them, since a line break would end the header
        // line early. DEL and every byte above it fail too, so UTF-8 text beyond ASCII does not
        // pass; an empty value does.
        if (u < 0x20 || u > 0x7e) return false;
    }
    return true;
}

std::string GatewayServer::percentEncode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
            u == '_' || u == '~') {
            out += c;
        } else {
            out += '%';
            // The high four bits give the first digit and the low four the second: '/' is 0x2F and
            // becomes "%2F". Text is taken byte by byte, so a two-byte UTF-8 character becomes two
            // such groups.
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

bool GatewayServer::RequestInterceptor(Poco::Net::HTTPRequest& request, const nlohmann::json&) {
    // The checks and the headers below all use this one copy, so they cannot mix two account
    // states.
    const DatabaseContent::Record account = DatabaseContent::getInstance()->snapshot();
    const std::string& target = request.getURI();
    std::string token;
    std::string userId;
    if (target == kUnbindTarget) {
        // Unbinding needs the signed-out state in full: openId and token both empty, and both last
        // values present. A token still set beside an empty openId is enough to refuse.
        if (!(account.openId.empty() && account.token.empty() && !account.lastOpenId.empty() &&
              !account.lastToken.empty())) {
            GATEWAY_LOG(" URI=%s, Does not meet the device unbinding conditions", target.c_str());
            return false;
        }
        token = account.lastToken;
        userId = account.lastOpenId;
    } else {
        if (account.openId.empty()) {
            GATEWAY_LOG(" URI=%s, openid does not exist", target.c_str());
            return false;
        }
        token = account.token;
        userId = account.openId;
    }
    // Values from the PC suite's files and answers go into header lines: only printable text.
    const std::pair<const char*, const std::string*> headers[] = {{"token", &token},
                                                                  {"userId", &userId},
                                                                  {"deviceId", &account.deviceId},
                                                                  {"version", &account.clientVersion}};
    // All four values are checked before the first header is set; the log line names the header
    // but leaves out its value.
    for (const auto& [name, value] : headers) {
        if (!isHeaderSafe(*value)) {
            GATEWAY_LOG(" URI=%s, the %s header would not be printable text, request not sent", target.c_str(), name);
            return false;
        }
    }
    request.set("token", token);
    request.set("userId", userId);
    request.set("deviceId", account.deviceId);
    request.set("source", "2");
    request.set("version", account.clientVersion);
    return true;
}

bool GatewayServer::ResponseInterceptor(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse&,
                                        nlohmann::json& reply) {
    const std::string& target = request.getURI();
    const std::optional<long long> code = replyCode(reply);
    const auto msg = reply.is_object() ? reply.find("msg") : reply.end();
    // A reply that is null, as post() passes it in and an empty body leaves it, is no object and
    // is refused here.
    if (!code || !reply.is_object() || msg == reply.end() || !msg->is_string()) {
        GATEWAY_LOG(" URI=%s, unknown data structure", target.c_str());
        return false;
    }
    if (*code != 0) {
        GATEWAY_LOG("network request error, URI=%s, code = %lld msg = %s", target.c_str(), *code,
                    handlersupport::forLog(msg->get<std::string>()).c_str());
        return false;
    }
    return true;
}

bool GatewayServer::post(const std::string& path, const nlohmann::json& body) {
    // The reply is dropped after ResponseInterceptor has judged it; callers learn only whether the
    // call was accepted.
    nlohmann::json reply;
    return request(path, Poco::Net::HTTPRequest::HTTP_POST, body, reply);
}

bool GatewayServer::deviceList(nlohmann::json& reply) {
    // The null body means that no body is sent.
    return request("/device/list", Poco::Net::HTTPRequest::HTTP_GET, nullptr, reply);
}

bool GatewayServer::deviceReport(const nlohmann::json& record) {
    return post("/device/report", nlohmann::json::array({record}));
}

bool GatewayServer::deviceUnbind(const std::string& deviceId) {
    // The path is the same constant that RequestInterceptor compares with, which is what selects
    // the last credentials. The id "abc" is sent as ["abc"].
    return post(kUnbindTarget, nlohmann::json::array({deviceId}));
}

bool GatewayServer::eventCreate(const EventCreateRecord& record) { return post("/event/create", record); }

bool GatewayServer::eventReport(const EventReportRecord& record) { return post("/event/report", record); }

bool GatewayServer::eventGet(const std::string& eventId, EventRecord& record) {
    nlohmann::json reply;
    // The id travels in the query and the POST has no body. Encoding keeps a '&' or '#' in the id
    // from ending the parameter.
    if (!request("/event/get?eventId=" + percentEncode(eventId), Poco::Net::HTTPRequest::HTTP_POST, nullptr, reply)) {
        return false;
    }
    return readEventRecord(reply, record);
}

bool GatewayServer::readEventRecord(const nlohmann::json& reply, EventRecord& record) {
    const auto data = reply.is_object() ? reply.find("data") : reply.end();
    // An accepted reply without a data object is still a success, so true does not prove that
    // record was filled.
    if (!reply.is_object() || data == reply.end() || !data->is_object()) return true;
    try {
        // Reading goes into a copy, because from_json may raise after it has set some fields;
        // record changes only once the whole object has been read.
        EventRecord read = record;
        from_json(*data, read);
        record = std::move(read);
    } catch (const nlohmann::json::exception& e) {
        GATEWAY_LOG(" the event record does not read (json error %d), left as it was", e.id);
        return false;
    }
    return true;
}
