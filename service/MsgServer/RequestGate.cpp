#include "MsgServer/RequestGate.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <string_view>

#include "Utils/LogMacros.h"

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

struct Waiting {
    Poco::Net::StreamSocket socket;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace

bool RequestGate::readyForHandling(const char* data, std::size_t size) {
    const std::string_view bytes(data, size);
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return size >= kPeekLimit;
    const std::size_t headLength = end + 4;
    std::size_t bodyLength = 0;
    std::string_view head = bytes.substr(0, end);
    while (!head.empty()) {
        const std::size_t lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsNoCase(name, "Transfer-Encoding")) return true;  // read by the server itself
        if (equalsNoCase(name, "Content-Length")) {
            std::size_t n = 0;
            for (const char c : value) {
                if (c < '0' || c > '9' || n > kPeekLimit) return true;  // the server answers what is wrong
                n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            bodyLength = n;
        }
    }
    if (headLength + bodyLength > kPeekLimit) return true;
    return size >= headLength + bodyLength;
}

RequestGate::RequestGate(Poco::Net::ServerSocket socket, Poco::Net::TCPServerConnectionFactory::Ptr factory,
                         Poco::ThreadPool& pool, Poco::Net::TCPServerParams::Ptr params, Limits limits)
    : socket_(std::move(socket)),
      dispatcher_(new Poco::Net::TCPServerDispatcher(std::move(factory), pool, std::move(params))),
      limits_(limits) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RequestGate::~RequestGate() {
    stop();
    dispatcher_->release();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void RequestGate::start() {
    socket_.setBlocking(false);
    // The dispatcher's queue is started by the pool the way the stock server starts it.
    thread_ = std::thread([this] { loop(); });
}

void RequestGate::stop() {
    if (stopped_) return;
    stopped_ = true;
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // The eventfd cannot be full; the loop also sees the flag at its next wake-up.
    }
    if (thread_.joinable()) thread_.join();
    dispatcher_->stop();
}

void RequestGate::loop() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        OSKO_LOG(4, "http server cannot wait for connections (%d)", errno);
        return;
    }
    const int listenFd = socket_.impl()->sockfd();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
    ev.data.fd = wakeFd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd_, &ev);

    std::map<int, Waiting> waiting;
    std::array<char, kPeekLimit> peek{};
    auto drop = [&](std::map<int, Waiting>::iterator it) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, it->first, nullptr);
        try {
            it->second.socket.close();
        } catch (const Poco::Exception&) {
        }
        return waiting.erase(it);
    };
    // Looks at what has arrived; hands the connection on or drops it when that is decided.
    auto check = [&](int fd) {
        const auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            drop(it);  // gone before its request was whole
            return;
        }
        if (!readyForHandling(peek.data(), static_cast<std::size_t>(n))) return;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        try {
            it->second.socket.setBlocking(true);
            dispatcher_->enqueue(it->second.socket);
        } catch (const Poco::Exception& e) {
            OSKO_LOG(2, "http connection could not be queued: %s", e.displayText().c_str());
        }
        waiting.erase(it);
    };

    std::array<epoll_event, 64> events{};
    bool stopping = false;
    std::uint64_t evicted = 0;
    auto lastEvictionLog = std::chrono::steady_clock::time_point{};
    while (!stopping) {
        int timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [fd, w] : waiting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count();
            timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                  : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
        }
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) {
            OSKO_LOG(4, "http server stopped waiting for connections (%d)", errno);
            break;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_) {
                stopping = true;
            } else if (fd == listenFd) {
                Poco::Net::StreamSocket accepted;
                try {
                    accepted = socket_.acceptConnection();
                } catch (const Poco::Exception&) {
                    continue;  // taken back by the client meanwhile, or out of descriptors for now
                }
                if (waiting.size() >= limits_.maxWaiting) {
                    // The longest waiting is the likeliest to be a client that will never finish.
                    const auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
                        return a.second.deadline < b.second.deadline;
                    });
                    // One line a second at most: a flood must not flood the log too.
                    ++evicted;
                    if (const auto t = std::chrono::steady_clock::now(); t - lastEvictionLog >= std::chrono::seconds(1)) {
                        OSKO_LOG(2, "too many unfinished requests: %llu oldest connections dropped",
                                 static_cast<unsigned long long>(evicted));
                        evicted = 0;
                        lastEvictionLog = t;
                    }
                    drop(oldest);
                }
                try {
                    accepted.setBlocking(false);
                    accepted.setNoDelay(true);
                } catch (const Poco::Exception&) {
                    continue;
                }
                const int afd = accepted.impl()->sockfd();
                waiting[afd] = {accepted, std::chrono::steady_clock::now() + limits_.requestRead};
                epoll_event add{};
                add.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
                add.data.fd = afd;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, afd, &add);
                check(afd);
            } else {
                check(fd);
            }
        }
        const auto later = std::chrono::steady_clock::now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->second.deadline > later) {
                ++it;
                continue;
            }
            std::string peer = "?";
            try {
                peer = it->second.socket.peerAddress().toString();
            } catch (const Poco::Exception&) {
            }
            OSKO_LOG(2, "request not received whole in time, connection from %s dropped", peer.c_str());
            it = drop(it);
        }
    }
    for (auto it = waiting.begin(); it != waiting.end();) it = drop(it);
    ::close(ep);
}
