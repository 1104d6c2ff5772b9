#include "MsgServer/RequestGate.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <list>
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
    std::list<int>::iterator age;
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
      threads_(std::move(factory), pool,
               RequestThreads::Limits{params->getMaxThreads(), static_cast<std::size_t>(params->getMaxQueued()),
                                      std::chrono::milliseconds(params->getThreadIdleTime().totalMilliseconds())}),
      limits_(limits) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RequestGate::~RequestGate() {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void RequestGate::start() {
    socket_.setBlocking(false);
    // Replies go out as written; the connections the socket accepts take this over from it.
    socket_.setNoDelay(true);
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
    threads_.stop();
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

    // Connections whose request is not whole yet, by descriptor, and the same in the order they
    // came, which is also the order of their deadlines (every connection has the same time).
    std::map<int, Waiting> waiting;
    std::list<int> byAge;
    std::array<char, kPeekLimit> peek{};
    auto drop = [&](std::map<int, Waiting>::iterator it) {
        byAge.erase(it->second.age);
        try {
            it->second.socket.close();  // also ends its watch
        } catch (const Poco::Exception&) {
        }
        return waiting.erase(it);
    };
    // Looks at what has arrived: true when the connection is to be handed on, false while its
    // request is not whole yet; gone tells a connection that closed before its request was whole.
    auto ready = [&](int fd, bool& gone) {
        gone = false;
        const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (n <= 0) {
            gone = true;
            return false;
        }
        return readyForHandling(peek.data(), static_cast<std::size_t>(n));
    };
    // The request threads read as blocking sockets do. The socket object still takes itself for
    // a blocking one: it was made from a descriptor and never told otherwise.
    auto handOn = [&](Poco::Net::StreamSocket& socket) {
        int blocking = 0;
        if (::ioctl(socket.impl()->sockfd(), FIONBIO, &blocking) == 0) threads_.enqueue(socket);
    };
    auto check = [&](int fd, std::uint32_t events) {
        const auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        bool gone = false;
        if (ready(fd, gone)) {
            // Its watch was a single one: nothing to take back before the request threads read it.
            handOn(it->second.socket);
            byAge.erase(it->second.age);
            waiting.erase(it);
        } else if (gone || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            drop(it);  // gone, or done sending before its request was whole: it never will be
        } else {
            epoll_event again{};
            again.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            again.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &again);
        }
    };
    std::uint64_t evicted = 0;
    auto lastEvictionLog = std::chrono::steady_clock::time_point{};
    // Takes one new connection; false when none is pending.
    auto acceptOne = [&] {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return errno == ECONNABORTED || errno == EINTR;  // taken back by the client meanwhile
        Poco::Net::StreamSocket accepted(new Poco::Net::StreamSocketImpl(fd));
        // Most clients send their request with the connect: it is often here already.
        bool gone = false;
        if (ready(fd, gone)) {
            handOn(accepted);
            return true;
        }
        if (gone) return true;
        if (waiting.size() >= limits_.maxWaiting) {
            // The longest waiting is the likeliest to be a client that will never finish.
            ++evicted;
            // One line a second at most: a flood must not flood the log too.
            if (const auto t = std::chrono::steady_clock::now(); t - lastEvictionLog >= std::chrono::seconds(1)) {
                OSKO_LOG(2, "too many unfinished requests: %llu oldest connections dropped",
                         static_cast<unsigned long long>(evicted));
                evicted = 0;
                lastEvictionLog = t;
            }
            drop(waiting.find(byAge.front()));
        }
        byAge.push_back(fd);
        waiting[fd] = {accepted, std::chrono::steady_clock::now() + limits_.requestRead, std::prev(byAge.end())};
        // One event, then the watch rests until it is renewed: a connection handed on is never
        // reported here again, and its descriptor leaves the watch when it is closed.
        epoll_event add{};
        add.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        add.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &add);
        return true;
    };

    std::array<epoll_event, 64> events{};
    bool stopping = false;
    while (!stopping) {
        int timeout = -1;
        if (!byAge.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting.at(byAge.front()).deadline -
                                                                                    std::chrono::steady_clock::now())
                                  .count();
            // Rounded up, so that the deadline has passed when the wait ends.
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, std::numeric_limits<int>::max()));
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
                // A burst of connections costs one wake-up; a bounded one, so that the waiting
                // connections are looked at too.
                for (std::size_t k = 0; k < events.size() && acceptOne(); ++k) {
                }
            } else {
                check(fd, events[i].events);
            }
        }
        const auto later = std::chrono::steady_clock::now();
        while (!byAge.empty()) {
            const auto it = waiting.find(byAge.front());
            if (it->second.deadline > later) break;
            std::string peer = "?";
            try {
                peer = it->second.socket.peerAddress().toString();
            } catch (const Poco::Exception&) {
            }
            OSKO_LOG(2, "request not received whole in time, connection from %s dropped", peer.c_str());
            drop(it);
        }
    }
    while (!waiting.empty()) drop(waiting.begin());
    ::close(ep);
}
