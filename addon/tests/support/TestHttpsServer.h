#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SocketAcceptor.h"

namespace dropwell::testing {

// An HTTPS server on 127.0.0.1 (port chosen by the system) with a self-signed certificate made
// when it starts, as a phone's file server has. Each connection carries one request and is closed
// after the answer. Answers come from the handler; they can stall or drop the connection partway.
class TestHttpsServer {
public:
    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    enum class Fault {
        None,
        Stall,  // send the head and faultAfter body bytes, then nothing until released or stopped
        Drop,   // send the head and faultAfter body bytes, then cut the connection
    };
    struct Reply {
        Reply() = default;
        Reply(int s, std::string b, Fault f = Fault::None, std::size_t after = 0)
            : status(s), body(std::move(b)), fault(f), faultAfter(after) {}
        int status = 200;
        std::string body;
        std::filesystem::path file;  // when set, the body is this file's content, streamed
        Fault fault = Fault::None;
        std::size_t faultAfter = 0;
        std::chrono::milliseconds delayBeforeHead{0};  // a slow phone
        // false: no Content-Length; the body ends where the connection ends (with the TLS close,
        // unless a fault cuts it)
        bool declareLength = true;
        // true: sent in chunks ("Transfer-Encoding: chunked", no length), ended by the last
        // chunk unless a fault cuts it first
        bool chunked = false;
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit TestHttpsServer(Handler handler);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The certificate's public key in libcurl's pin form, "sha256//<base64>".
    const std::string& publicKeyPin() const { return pin_; }

    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    // Waits (bounded) until at least n requests arrived.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits (bounded) until a stalled answer is holding its connection.
    bool waitForStall(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Lets every stalled answer end (the connection is then closed).
    void releaseStalled();

private:
    void serve(int fd);

    Handler handler_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::string pin_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    int stalled_ = 0;
    bool released_ = false;
    std::unique_ptr<SocketAcceptor> acceptor_;
};

}  // namespace dropwell::testing
