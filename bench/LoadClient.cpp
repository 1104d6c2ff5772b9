#include "LoadClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};  // no read or write waits longer than this
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool hasHeaderValue(std::string_view head, std::string_view name, std::string_view value) {
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(std::string("\r\n") + std::string(name) + ": " + std::string(value)) != std::string::npos;
}

// One reply: its body, and whether the server keeps the connection. False on a broken reply.
bool readReply(int fd, std::string& body, bool& keepOpen) {
    std::string in;
    char buf[16384];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view head(in.data(), headEnd + 2);
    if (head.substr(0, 12) != "HTTP/1.1 200" && head.substr(0, 12) != "HTTP/1.0 200") return false;
    std::optional<std::size_t> length;
    {
        std::string lower(head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    body = in.substr(headEnd + 4);
    if (length) {
        while (body.size() < *length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            body.append(buf, static_cast<std::size_t>(n));
        }
        keepOpen = !hasHeaderValue(head, "connection", "close");
        return body.size() == *length;
    }
    // No length: the body ends where the server closes the connection.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return false;
        if (n == 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    keepOpen = false;
    return true;
}

}  // namespace

double LoadResult::percentileUs(double p) const {
    if (latenciesUs.empty()) return 0;
    const double rank = std::ceil(p / 100.0 * static_cast<double>(latenciesUs.size()));
    const std::size_t index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(latenciesUs.size()))) - 1;
    return latenciesUs[index];
}

LoadResult runLoad(const LoadOptions& options) {
    const std::string request = std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: ") +
                                (options.keepAlive ? "keep-alive" : "close") + "\r\nContent-Type: text/plain\r\n"
                                "Content-Length: " + std::to_string(options.requestBody.size()) + "\r\n\r\n" +
                                options.requestBody;
    const auto start = Clock::now();
    const auto measureFrom = start + options.warmup;
    const auto measureUntil = measureFrom + options.measure;

    LoadResult total;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < options.connections; ++t) {
        threads.emplace_back([&] {
            LoadResult mine;
            mine.latenciesUs.reserve(1 << 16);
            int fd = -1;
            for (;;) {
                const auto begin = Clock::now();
                if (begin >= measureUntil) break;
                const bool counted = begin >= measureFrom;
                bool ok = true;
                if (fd < 0) {
                    fd = connectLoopback(options.port);
                    ok = fd >= 0;
                    if (ok && counted) ++mine.connections;
                }
                std::string body;
                bool keepOpen = false;
                ok = ok && sendAll(fd, request) && readReply(fd, body, keepOpen) && body == options.expectedBody;
                const auto end = Clock::now();
                if (!ok || !keepOpen || !options.keepAlive) {
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
                if (!counted || end > measureUntil) continue;
                if (ok) {
                    ++mine.requests;
                    mine.latenciesUs.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
                } else {
                    ++mine.errors;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // do not spin on a refusing server
                }
            }
            if (fd >= 0) ::close(fd);
            std::lock_guard lock(mutex);
            total.requests += mine.requests;
            total.errors += mine.errors;
            total.connections += mine.connections;
            total.latenciesUs.insert(total.latenciesUs.end(), mine.latenciesUs.begin(), mine.latenciesUs.end());
        });
    }
    for (auto& t : threads) t.join();
    total.seconds = std::chrono::duration<double>(options.measure).count();
    std::sort(total.latenciesUs.begin(), total.latenciesUs.end());
    return total;
}

int openWithBytes(std::uint16_t port, std::string_view bytes) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(s);
        return -1;
    }
    return s;
}
