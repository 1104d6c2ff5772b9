#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Poco::Net {
class HTTPRequest;
class HTTPResponse;
}  // namespace Poco::Net

// One JSON request to a web service and its JSON reply. A subclass decorates each request and
// judges each reply through the two interceptors.
class INetwork {
public:
    virtual ~INetwork() = default;
    // Called with the prepared request (method, target, content type set) before anything is
    // sent; false cancels the request.
    virtual bool RequestInterceptor(Poco::Net::HTTPRequest& request, const nlohmann::json& body) = 0;
    // Called after a status-200 reply was read and parsed; its result is the request's result.
    virtual bool ResponseInterceptor(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                                     nlohmann::json& reply) = 0;
    // One request; a null body sends none. True: status 200, the body (if any) parsed into reply,
    // and ResponseInterceptor accepted it.
    virtual bool request(std::string path, std::string method, const nlohmann::json& body, nlohmann::json& reply) = 0;
};

// The transport: every call makes its own session, sends, reads the whole reply and closes. A
// stop of the service, or of the caller's cancel group (httpexchange), ends a call under way at once.
// HTTPS verifies the server's certificate chain and host name against the system's trust store
// plus the PEM file the setting HARBO_CENTER_CA_FILE names; plain HTTP is used only for a
// loopback host. No state changes after init, so calls may run on several threads at once.
class Network : public INetwork {
public:
    static constexpr int kHttpsAttempts = 3;         // a status 429 is tried again, over HTTPS only
    static constexpr int kRetryWaitMs = 3000;        // on the platform clock
    static constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;  // a longer reply fails the call
    static constexpr std::size_t kLogExcerptBytes = 512;             // bodies are logged shortened

    Network() = default;
    ~Network() override = default;

    // The base URL ("https://host[:port]", no path) and the time-out of connecting, sending and
    // receiving, which also bounds each attempt's whole exchange (a reply that comes a byte at a
    // time ends there too). Only a base URL whose first eight bytes are "https://" uses TLS.
    void init(std::string baseUrl, int timeoutSeconds);

    bool RequestInterceptor(Poco::Net::HTTPRequest& request, const nlohmann::json& body) override;
    bool ResponseInterceptor(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response,
                             nlohmann::json& reply) override;
    bool request(std::string path, std::string method, const nlohmann::json& body, nlohmann::json& reply) final;

    bool HTTPSRequest(const std::string& path, const std::string& method, const nlohmann::json& body,
                      nlohmann::json& reply);
    bool HTTPRequest(const std::string& path, const std::string& method, const nlohmann::json& body,
                     nlohmann::json& reply);

    // What happens to the body of a status-200 reply: logged, parsed into reply when not empty
    // (a body that is not JSON fails), then judged by ResponseInterceptor.
    bool takeReply(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response, const std::string& data,
                   nlohmann::json& reply);

    bool isHttps() const { return https_; }
    const std::string& baseUrl() const { return baseUrl_; }
    int timeoutSeconds() const { return timeoutSeconds_; }

    // A body or reply as it may appear in the log: identity values masked, at most kLogExcerptBytes.
    static std::string forLog(const std::string& text);
    // The host may be reached over plain HTTP: 127.0.0.0/8, "localhost" or ::1.
    static bool isLoopbackHost(const std::string& host);
    // The PEM text of the certificates HARBO_CENTER_CA_FILE names, when the service may trust them:
    // a file that only root and the service's account can change, reached through no other
    // account's link (platform::readTrustedFile), holding a certificate. nullopt otherwise, with
    // one line in refused that names the file and what is wrong (the account at fault). Each
    // HTTPS set-up judges the file so; a refused one leaves the system's trust store alone.
    static std::optional<std::string> trustedCaText(const std::filesystem::path& file, std::string& refused);

private:
    bool exchange(bool tls, const std::string& path, const std::string& method, const nlohmann::json& body,
                  nlohmann::json& reply);

    bool https_ = false;
    std::string baseUrl_;
    int timeoutSeconds_ = 5;
};
