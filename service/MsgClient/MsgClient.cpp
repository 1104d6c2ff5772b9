#include "MsgClient/MsgClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>

#include "ConsentPrompts.h"
#include "Utils/HttpExchange.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/local_peer.h"

namespace {

constexpr std::chrono::milliseconds kShortTimeout{5000};
constexpr std::chrono::milliseconds kHandOffTimeout{30000};
constexpr std::size_t kChunk = 8192;

std::uint16_t productClientPort() {
    return platform::isInstalled() ? platform::current().settings.portKapo : std::uint16_t{9198};
}

// Whom each server's port was last reported held by, so that a client that keeps trying logs the
// holder once, and again only when it changes.
class HolderReports {
public:
    // The connection's server is of uid (nullopt: it cannot be told); true when that is to be logged.
    bool changed(const std::string& server, std::optional<std::uint32_t> uid) {
        std::lock_guard lock(mutex_);
        const auto it = reported_.find(server);
        if (it != reported_.end() && it->second == uid) return false;
        if (reported_.size() >= kMaxServers) reported_.clear();
        reported_[server] = uid;
        return true;
    }
    // A server of a trusted account: the next refusal there is news again.
    void trusted(const std::string& server) {
        std::lock_guard lock(mutex_);
        reported_.erase(server);
    }

private:
    static constexpr std::size_t kMaxServers = 16;  // the service talks to three local ports
    std::mutex mutex_;
    std::map<std::string, std::optional<std::uint32_t>> reported_;
};

HolderReports& holderReports() {
    static HolderReports reports;
    return reports;
}

// Whether the program at the other end of the session's connection may be sent to; logs a refusal.
bool serverTrusted(Poco::Net::HTTPClientSession& session, const std::string& path) {
    const Poco::Net::SocketAddress server = session.socket().peerAddress();
    const Poco::Net::SocketAddress own = session.socket().address();
    const auto owner = platform::localTcpServerOwner(server.host().toString(), server.port(), own.host().toString(),
                                                     own.port());
    const std::string where = server.toString();
    if (isRootOrUserAccount(owner)) {
        holderReports().trusted(where);
        return true;
    }
    if (holderReports().changed(where, owner)) {
        const std::string who =
            owner ? "a program of account " + std::to_string(*owner) : std::string("a program whose account cannot be told");
        OSKO_LOG(3, "the local server %s is held by %s, neither root's nor the user's: nothing is sent to it (%s)",
                 where.c_str(), who.c_str(), path.c_str());
    }
    return false;
}

// Poco's HTTP streams keep a network error in the session and only set the stream's bad bit.
void failOnStreamError(const std::ios& stream, Poco::Net::HTTPClientSession& session) {
    if (!stream.bad()) return;
    if (const Poco::Exception* e = session.networkException()) e->rethrow();
    throw Poco::IOException("stream error");
}

}  // namespace

MsgClient::MsgClient() : url_(localUrl(productClientPort(), "/")) {}

std::string MsgClient::localUrl(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

void MsgClient::setUrl(std::string url) { url_ = std::move(url); }

bool MsgClient::Send(std::string body, std::string& reply) {
    refused_ = false;
    if (body.empty() || url_.empty()) return false;
    const std::size_t keep = reply.size();
    try {
        const Poco::URI uri(url_);
        std::chrono::milliseconds timeout = kShortTimeout;
        if (timeout_) {
            timeout = *timeout_;
        } else if (body.find("nfcConection") != std::string::npos || url_.find("/connectDevice") != std::string::npos) {
            timeout = kHandOffTimeout;
        }
        // The time-out bounds each wait and the whole exchange: a client that answers a byte at a
        // time, or the service's stop, ends it all the same.
        httpexchange::Exchange exchange(timeout);
        const auto session = exchange.openSession(uri.getHost(), uri.getPort(), nullptr, timeout);

        std::string target = uri.getPathAndQuery();
        if (target.empty()) target = "/";
        if (!serverTrusted(*session, uri.getPath().empty() ? std::string("/") : uri.getPath())) {
            refused_ = true;
            return false;
        }
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(uri.getHost(), uri.getPort());
        request.setContentType("text/plain");
        for (const auto& [name, value] : headers_) request.set(name, value);
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        std::ostream& out = session->sendRequest(request);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        failOnStreamError(out, *session);

        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        char buffer[kChunk];
        while (in) {
            in.read(buffer, sizeof buffer);
            const std::streamsize n = in.gcount();
            if (n <= 0) break;
            if (reply.size() - keep + static_cast<std::size_t>(n) > kMaxReplyBytes) {
                reply.resize(keep);
                OSKO_LOG(2, "Http client reply over %zu bytes dropped", kMaxReplyBytes);
                return false;
            }
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        failOnStreamError(in, *session);
        // A shut-down socket reads like the end of the answer: what came is not the whole of it.
        if (exchange.ended()) throw Poco::TimeoutException("the exchange ran out of time or was stopped");
        return true;
    } catch (const Poco::Exception& e) {
        reply.resize(keep);
        OSKO_LOG(2, "Http client send data's error:%s", e.displayText().c_str());
        return false;
    }
}
