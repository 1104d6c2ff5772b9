#pragma once

// An HTTP peer on 127.0.0.1 that answers every request with a status line and headers at once, and
// then a body that never ends: one byte at a time, a little apart, until the client goes or the
// peer is dropped. No single read ever waits long, so only a deadline on the whole exchange ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"

namespace dripping {

class DrippingPeer {
public:
    explicit DrippingPeer(std::chrono::milliseconds gap = std::chrono::milliseconds(100)) : gap_(gap) {
        listener_ = platform::testing::TcpListener::open();
        thread_ = std::thread([this] { run(); });
    }
    ~DrippingPeer() { stop(); }
    DrippingPeer(const DrippingPeer&) = delete;
    DrippingPeer& operator=(const DrippingPeer&) = delete;

    std::uint16_t port() const { return listener_.port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // Requests whose headers arrived so far.
    int requests() const { return requests_.load(); }
    // Ends every body at once (the connections close) and the peer's thread.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::vector<platform::testing::Fd> clients;
        auto nextDrip = std::chrono::steady_clock::now();
        while (!stopping_) {
            pollfd p{listener_.fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                platform::testing::Fd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (c.valid()) {
                    // The request's headers (a body, if any, is left unread).
                    std::string head;
                    while (head.find("\r\n\r\n") == std::string::npos) {
                        const auto got = platform::testing::receiveSome(c.get(), std::chrono::seconds(5), 4096);
                        if (!got || got->empty()) break;
                        head += *got;
                    }
                    ++requests_;
                    platform::testing::sendAll(c.get(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                        "Content-Length: 100000000\r\n\r\n{\"code\":0,");
                    clients.push_back(std::move(c));
                }
            }
            if (std::chrono::steady_clock::now() < nextDrip) continue;
            nextDrip = std::chrono::steady_clock::now() + gap_;
            for (auto& c : clients) {
                if (c.valid() && ::send(c.get(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) c.reset();
            }
        }
    }

    const std::chrono::milliseconds gap_;
    platform::testing::TcpListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace dripping
