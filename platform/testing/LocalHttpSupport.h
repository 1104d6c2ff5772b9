#pragma once

// Helpers of the loopback tests of the local HTTP API and clients: a platform whose settings a
// test chooses, a raw HTTP exchange that shows the reply's bytes, and a fake HTTP peer on an
// ephemeral port of 127.0.0.1.

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestPlatform.h"
#include "platform/PlatformHost.h"

namespace localhttp {

// A platform over a fresh temporary state folder with settings the test adjusts.
class LocalPlatform : public platform::testing::TestPlatform {
public:
    explicit LocalPlatform(const std::function<void(platform::Settings&)>& adjust = {})
        : TestPlatform([&](platform::PlatformHost& h) {
              if (adjust) adjust(h.editSettings());
          }) {}
    // Debug-output lines that contain needle.
    std::size_t countLines(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& l : debugOutput().lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
};

// A port of 127.0.0.1 on which nothing listens (bound and released again).
inline std::uint16_t unusedPort() {
    Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = s.address().port();
    s.close();
    return port;
}

struct RawReply {
    bool answered = false;  // any byte came back before the connection ended
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return v;
            }
        }
        return std::nullopt;
    }
};

inline std::string httpRequest(const std::string& method, const std::string& body,
                               const std::vector<std::string>& extraHeaders = {}, const std::string& path = "/") {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : extraHeaders) r += h + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

// Sends the request bytes on a new connection and reads until the server closes it.
inline RawReply rawExchange(std::uint16_t port, const std::string& requestBytes) {
    RawReply out;
    try {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port));
        s.setReceiveTimeout(Poco::Timespan(30, 0));
        std::size_t sent = 0;
        while (sent < requestBytes.size()) {
            const int n = s.sendBytes(requestBytes.data() + sent, static_cast<int>(requestBytes.size() - sent));
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[8192];
        for (;;) {
            const int n = s.receiveBytes(buf, sizeof buf);
            if (n <= 0) break;
            out.raw.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const Poco::Exception&) {
        // reset or time-out: whatever arrived stays in raw
    }
    out.answered = !out.raw.empty();
    const std::size_t end = out.raw.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    std::istringstream head(out.raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (line.size() > 12) out.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers.emplace_back(line.substr(0, colon), value);
    }
    out.body = out.raw.substr(end + 4);
    return out;
}

// A small HTTP server on 127.0.0.1 that records each request (headers included) and answers it
// through a script. It listens on the socket given (a TLS server socket, for instance), else on a
// plain one of its own.
class FakeHttpPeer {
public:
    struct Seen {
        std::string method;
        std::string uri;
        std::string version;
        std::string contentType;
        long long contentLength = -1;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        // A header's value, "<none>" when the request had none.
        std::string header(const std::string& name) const {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string("<none>") : it->second;
        }
    };
    struct Answer {
        int status = 200;
        std::string body;
    };
    using Script = std::function<Answer(const Seen&)>;

    explicit FakeHttpPeer(Script script, std::unique_ptr<Poco::Net::ServerSocket> socket = nullptr)
        : state_(std::make_shared<State>()),
          socket_(socket ? std::move(socket)
                         : std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0))),
          pool_(1, 8) {
        state_->script = std::move(script);
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(state_), pool_, *socket_,
                                                          new Poco::Net::HTTPServerParams);
        server_->start();
    }
    ~FakeHttpPeer() {
        server_->stopAll(true);
        server_.reset();
        pool_.joinAll();
    }
    std::uint16_t port() const { return socket_->address().port(); }
    std::vector<Seen> seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }
    // The requests whose target begins with prefix.
    std::vector<Seen> seen(const std::string& prefix) const {
        std::vector<Seen> out;
        for (auto& s : seen()) {
            if (s.uri.rfind(prefix, 0) == 0) out.push_back(s);
        }
        return out;
    }
    // Waits until count requests whose target begins with prefix have arrived.
    bool waitFor(const std::string& prefix, std::size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& s : state_->seen) n += s.uri.rfind(prefix, 0) == 0;
            return n >= count;
        });
    }
    void setScript(Script script) {
        std::lock_guard lock(state_->mutex);
        state_->script = std::move(script);
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Script script;
        std::vector<Seen> seen;
    };
    class Handler final : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
            Seen s;
            s.method = req.getMethod();
            s.uri = req.getURI();
            s.version = req.getVersion();
            s.contentType = req.getContentType();
            s.contentLength = req.hasContentLength() ? static_cast<long long>(req.getContentLength64()) : -1;
            for (const auto& [k, v] : req) {
                std::string name = k;
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                s.headers[name] = v;
            }
            Poco::StreamCopier::copyToString(req.stream(), s.body);
            Script script;
            {
                std::lock_guard lock(state_->mutex);
                state_->seen.push_back(s);
                script = state_->script;
            }
            state_->changed.notify_all();
            // Outside the lock: a script may hold its answer.
            const Answer a = script ? script(s) : Answer{};
            resp.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(a.status));
            resp.setContentLength(static_cast<std::streamsize>(a.body.size()));
            resp.send() << a.body;
        }

    private:
        std::shared_ptr<State> state_;
    };
    class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(state_);
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_;
    std::unique_ptr<Poco::Net::ServerSocket> socket_;
    Poco::ThreadPool pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace localhttp
