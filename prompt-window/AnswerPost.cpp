#include "AnswerPost.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <unistd.h>

#include <exception>
#include <iostream>

#include "platform/local_peer.h"

namespace answerpost {
namespace {

// Why the listener on address is not one to send the user's answer to (its account is neither
// root's nor this process's, or it cannot be told); empty when it is.
std::string listenerNotTrusted(const Poco::Net::SocketAddress& address) {
    const auto owner = platform::localTcpListenerOwner(address.host().toString(), address.port());
    if (!owner) return "no program of root's or this account's listens on " + address.toString();
    if (*owner == 0 || *owner == ::geteuid()) return {};
    return address.toString() + " is held by a program of account " + std::to_string(*owner) +
           ", neither root's nor this account's";
}

}  // namespace

std::string answerText(Answer answer) {
    return answer == Answer::Agree ? R"({"event":"QtAgree","args":[]})" : R"({"event":"QtRefuse","args":[]})";
}

std::string frame(const std::string& payload) {
    if (payload.empty()) return std::string();
    return std::to_string(payload.size()) + "#" + payload;
}

std::string answerBody(Answer answer) { return frame(answerText(answer)); }

bool httpPost(const std::string& url, const std::string& body, std::string& reply) {
    try {
        const Poco::URI uri(url);
        const Poco::Net::SocketAddress service(uri.getHost(), uri.getPort());
        // The answer acts for the user: it goes only to a server of root's (the service, or the
        // service manager holding its port) or of this account's, never to a program another
        // account started on the port while the service was away.
        const std::string holder = listenerNotTrusted(service);
        if (!holder.empty()) {
            std::cerr << "Http error:the answer is not sent: " << holder << std::endl;
            return false;
        }
        Poco::Net::HTTPClientSession session(service);
        session.setKeepAlive(true);
        session.setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
        const std::string pathAndQuery = uri.getPathAndQuery();
        const std::string path = pathAndQuery.empty() ? std::string(1, '/') : pathAndQuery;
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType("text/plain");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        session.sendRequest(request) << body;

        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::cout << "result:" << static_cast<int>(response.getStatus()) << ", reason:" << response.getReason()
                  << std::endl;
        reply.clear();
        char buffer[8192];
        while (in && reply.size() < kMaxReplyBytes) {
            in.read(buffer, sizeof buffer);
            const std::streamsize got = in.gcount();
            if (got <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        if (reply.size() > kMaxReplyBytes) reply.resize(kMaxReplyBytes);
        std::cout << "recv : " << std::endl << reply << std::endl;
        return true;
    } catch (const Poco::Exception& e) {
        std::cerr << "Http error:" << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "Http error:" << e.what() << std::endl;
    }
    return false;
}

}  // namespace answerpost
