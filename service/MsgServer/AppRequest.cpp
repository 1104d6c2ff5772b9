#include "MsgServer/AppRequest.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>

#include <istream>
#include <ostream>

#include "MsgHandler/MsgHandler.h"
#include "MsgServer/ProbeWitness.h"
#include "MsgServer/RequestDeadline.h"
#include "Utils/LogMacros.h"
#include "platform/local_peer.h"

const std::string AppRequest::kEmptyBodyReply = R"(54#{"name":"request client send data is emtpy","code":-1})";
const std::string AppRequest::kFailureReply = R"(43#{"name":"handle error on server","code":-2})";

namespace {

constexpr std::size_t kChunk = 8192;

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && Poco::icompare(std::string(s.substr(0, prefix.size())), std::string(prefix)) == 0;
}

std::string_view withoutTrailingSlash(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

AppRequest::AppRequest(IMsgHandler* dispatcher, const RequestPolicy& policy) : dispatcher_(dispatcher), policy_(policy) {}

AppRequest::~AppRequest() { released_ = true; }

bool AppRequest::isOriginServed(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
    origin = trimBlanks(origin);
    // "null" is what a page in a sandboxed frame or opened from a data address sends: any web
    // site can produce it, so it counts as a web page.
    const bool webPage = startsWithNoCase(origin, "http://") || startsWithNoCase(origin, "https://") ||
                         Poco::icompare(std::string(origin), "null") == 0;
    if (!webPage) return true;
    for (const std::string& allowed : allowedOrigins) {
        if (Poco::icompare(std::string(withoutTrailingSlash(origin)), std::string(withoutTrailingSlash(allowed))) == 0) {
            return true;
        }
    }
    return false;
}

void AppRequest::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    // Whatever happens here, a kept-alive connection then has its own time to send the next request.
    // A connection that ends after this reply (every reply without a length) waits for nothing.
    struct NextRequest {
        const Poco::Net::HTTPServerResponse& response;
        std::chrono::milliseconds idle;
        ~NextRequest() {
            if (response.getKeepAlive()) RequestDeadline::rearmCurrent(idle);
        }
    } nextRequest{response, policy_.keepAliveIdle};
    try {
        // A web site open in a browser on this PC can reach 127.0.0.1 too; its requests carry the
        // page's origin and are refused before anything is read or run.
        for (const auto& [name, value] : request) {
            if (Poco::icompare(name, "Origin") == 0 && !isOriginServed(value, policy_.allowedOrigins)) {
                OSKO_LOG(2, "request from the web page %s refused", value.c_str());
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
                response.setContentLength(0);
                response.setKeepAlive(false);
                response.send();
                return;
            }
        }

        // The supervisor's probe: this server, not another program on the port, received it.
        if (policy_.probes && request.has(ProbeWitness::kHeader)) policy_.probes->received(request.get(ProbeWitness::kHeader));

        std::string body;
        const Body got = RecvRequestData(request, body);
        // Read whole (or refused): from here on the handler may take as long as it needs.
        RequestDeadline::requestRead();
        switch (got) {
            case Body::Broken:
                response.setKeepAlive(false);
                return;
            case Body::TooLarge:
                SendResponseData(response, kFailureReply);
                return;
            case Body::Read:
                break;
        }
        if (body.empty()) {
            SendResponseData(response, kEmptyBodyReply);
            return;
        }
        std::string reply;
        const RequestCaller caller([&request] {
            return platform::localTcpPeerOwner(request.clientAddress().host().toString(), request.clientAddress().port(),
                                               request.serverAddress().host().toString(), request.serverAddress().port());
        });
        switch (dispatcher_ ? dispatcher_->Start(body, reply, caller) : DispatchResult::Failure) {
            case DispatchResult::Reply:
                SendResponseData(response, reply);
                return;
            case DispatchResult::Failure:
                SendResponseData(response, kFailureReply);
                return;
            case DispatchResult::NoReply:
                // Nothing is sent; the server closes the connection.
                response.setKeepAlive(false);
                return;
        }
    } catch (const Poco::Exception& e) {
        OSKO_LOG(2, "HttpServer request error:%s", e.displayText().c_str());
        response.setKeepAlive(false);
    } catch (const std::exception& e) {
        OSKO_LOG(2, "HttpServer request error:%s", e.what());
        response.setKeepAlive(false);
    }
}

AppRequest::Body AppRequest::RecvRequestData(Poco::Net::HTTPServerRequest& request, std::string& body) {
    if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(policy_.maxBodyBytes)) {
        OSKO_LOG(2, "HttpServer request body of %lld bytes refused", static_cast<long long>(request.getContentLength64()));
        // Nothing more of this connection is read.
        RequestDeadline::requestRead();
        return Body::TooLarge;
    }
    std::istream& in = request.stream();
    char buffer[kChunk];
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        if (body.size() + static_cast<std::size_t>(n) > policy_.maxBodyBytes) {
            OSKO_LOG(2, "HttpServer request body over %zu bytes refused", policy_.maxBodyBytes);
            return Body::TooLarge;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
    if (in.bad()) {
        OSKO_LOG(2, "HttpServer request body could not be read");
        return Body::Broken;
    }
    if (body.empty()) OSKO_LOG(2, "HttpServer get request's data is empty");
    return Body::Read;
}

void AppRequest::SendResponseData(Poco::Net::HTTPServerResponse& response, const std::string& reply) {
    // The connection ends after the reply, whatever the request asked. A reply without a length
    // ends it anyway, except the one to a HEAD request (its head alone is sent): that connection
    // would stay for a next request, read on this request thread, where the gate never saw it.
    response.setKeepAlive(false);
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("text/plain");
    response.set("Access-Control-Allow-Origin", "*");
    response.set("Access-Control-Allow-Methods", "POST,GET");
    std::ostream& out = response.send();
    out.write(reply.data(), static_cast<std::streamsize>(reply.size()));
    out.flush();
}
