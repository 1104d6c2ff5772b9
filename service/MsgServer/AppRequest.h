#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class IMsgHandler;
class ProbeWitness;

// What the command server accepts of a request before the dispatcher sees it.
struct RequestPolicy {
    // Web-page origins (http/https) that may call the API; other web pages get 403.
    std::vector<std::string> allowedOrigins;
    // A longer body is refused with the failure reply and not read further.
    std::size_t maxBodyBytes = 4 * 1024 * 1024;
    // A client must send its whole request within this time, and a kept-alive connection its
    // next request within keepAliveIdle more, or it is dropped (RequestDeadline).
    std::chrono::milliseconds requestRead{5000};
    std::chrono::milliseconds keepAliveIdle{2000};
    // Where the supervisor's probe tokens are recorded (ProbeWitness); none: not recorded.
    std::shared_ptr<ProbeWitness> probes;
};

// Handles one request of the local command API: reads the body, hands it to the dispatcher and
// writes the reply. Every reply has status 200, content type "text/plain" and the two CORS
// headers, and no length: the connection ends after it.
class AppRequest final : public Poco::Net::HTTPRequestHandler {
public:
    // Fixed replies of the server, already framed.
    static const std::string kEmptyBodyReply;  // the request body is empty
    static const std::string kFailureReply;    // the dispatcher failed, or the body is too long

    AppRequest(IMsgHandler* dispatcher, const RequestPolicy& policy);
    ~AppRequest() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // Whether a request whose Origin header has this value is served: web pages (http and https
    // origins, and "null", which any page can send from a sandboxed frame) only when listed; a
    // packaged client's origin (file, an app scheme) always.
    static bool isOriginServed(std::string_view origin, const std::vector<std::string>& allowedOrigins);

private:
    enum class Body { Read, TooLarge, Broken };
    Body RecvRequestData(Poco::Net::HTTPServerRequest& request, std::string& body);
    void SendResponseData(Poco::Net::HTTPServerResponse& response, const std::string& reply);

    IMsgHandler* dispatcher_;
    const RequestPolicy& policy_;
    bool released_ = false;
};
