#include "MsgServer/RequestGate.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <string_view>
#include <utility>

#include "Utils/LogMacros.h"
#include "platform/local_peer.h"

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool containsNoCase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (equalsNoCase(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

using Arrival = RequestGate::Arrival;

// Whether a chunked body starting at `at` has arrived up to its last chunk and the trailers' end.
Arrival chunkedArrival(std::string_view bytes, std::size_t at) {
    constexpr std::size_t limit = RequestGate::kPeekLimit;
    for (;;) {
        const std::size_t lineEnd = bytes.find("\r\n", at);
        if (lineEnd == std::string_view::npos) return bytes.size() >= limit ? Arrival::TooLarge : Arrival::Partial;
        std::string_view line = bytes.substr(at, lineEnd - at);
        if (const std::size_t ext = line.find(';'); ext != std::string_view::npos) line = line.substr(0, ext);
        line = trimmed(line);
        std::size_t size = 0;
        if (line.empty()) return Arrival::Whole;  // malformed: the server answers what is wrong at once
        for (const char c : line) {
            const int digit = (c >= '0' && c <= '9')   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0) return Arrival::Whole;
            size = size * 16 + static_cast<std::size_t>(digit);
            if (size > limit) return Arrival::TooLarge;
        }
        at = lineEnd + 2;
        if (size == 0) {
            // The trailers, up to an empty line.
            for (;;) {
                const std::size_t end = bytes.find("\r\n", at);
                if (end == std::string_view::npos) return bytes.size() >= limit ? Arrival::TooLarge : Arrival::Partial;
                if (end == at) return Arrival::Whole;
                at = end + 2;
            }
        }
        if (at + size + 2 > limit) return Arrival::TooLarge;
        if (bytes.size() < at + size + 2) return Arrival::Partial;
        if (bytes.substr(at + size, 2) != "\r\n") return Arrival::Whole;  // malformed, as above
        at += size + 2;
    }
}

// The account of a connection's peer process, as the kernel tells it; one value for every peer
// it cannot tell (on another machine, gone already).
constexpr std::uint32_t kUnknownAccount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t peerAccountOf(const Poco::Net::StreamSocket& socket) {
    try {
        const Poco::Net::SocketAddress peer = socket.peerAddress();
        const Poco::Net::SocketAddress own = socket.address();
        return platform::localTcpPeerOwner(peer.host().toString(), peer.port(), own.host().toString(), own.port())
            .value_or(kUnknownAccount);
    } catch (const Poco::Exception&) {
        return kUnknownAccount;
    }
}

struct Waiting {
    Poco::Net::StreamSocket socket;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t account = kUnknownAccount;
    std::list<int>::iterator age;         // in the order of all
    std::list<int>::iterator accountAge;  // in the order of its account's
};

// At most one line a second of a kind: a flood must not flood the log too.
class EveryLine {
public:
    // Counts one case; true when a line is due (count() then tells how many since the last one).
    bool due() {
        ++count_;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::seconds(1)) return false;
        last_ = now;
        return true;
    }
    unsigned long long take() { return std::exchange(count_, 0); }

private:
    unsigned long long count_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

RequestGate::Arrival RequestGate::arrival(const char* data, std::size_t size) {
    const std::string_view bytes(data, size);
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return size >= kPeekLimit ? Arrival::Refused : Arrival::Partial;
    const std::size_t headLength = end + 4;
    std::size_t bodyLength = 0;
    bool chunked = false;
    std::string_view head = bytes.substr(0, end);
    while (!head.empty()) {
        const std::size_t lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsNoCase(name, "Transfer-Encoding")) {
            // Only chunked is read by the server; anything else it answers at once.
            if (!containsNoCase(value, "chunked")) return Arrival::Whole;
            chunked = true;
        } else if (equalsNoCase(name, "Content-Length")) {
            std::size_t n = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') return Arrival::Whole;  // the server answers what is wrong
                if (n > kPeekLimit) return Arrival::TooLarge;
                n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            bodyLength = n;
        }
    }
    // A chunked body's length is its chunks', whatever a Content-Length says.
    if (chunked) return chunkedArrival(bytes, headLength);
    if (headLength + bodyLength > kPeekLimit) return Arrival::TooLarge;
    return size >= headLength + bodyLength ? Arrival::Whole : Arrival::Partial;
}

RequestGate::Budget RequestGate::budgetFor(std::uint64_t descriptorLimit) {
    // What is left once the rest of the service has its share; at least half of a small limit.
    const std::uint64_t left = descriptorLimit > 2 * kReservedDescriptors ? descriptorLimit - kReservedDescriptors
                                                                          : descriptorLimit / 2;
    Budget b;
    // A burst of clients whose requests are whole waits in the queue rather than being closed.
    b.maxQueued = static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 4, 4, 4096));
    b.maxWaiting = static_cast<std::size_t>(std::clamp<std::uint64_t>(left / 2, 4, 8192));
    b.maxWaitingPerAccount = std::max<std::size_t>(2, b.maxWaiting / 2);
    return b;
}

RequestGate::Budget RequestGate::currentBudget() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return budgetFor(1024);
    return budgetFor(limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : limit.rlim_cur);
}

RequestGate::RequestGate(Poco::Net::ServerSocket socket, Poco::Net::TCPServerConnectionFactory::Ptr factory,
                         Poco::ThreadPool& pool, Poco::Net::TCPServerParams::Ptr params, Limits limits)
    : socket_(std::move(socket)),
      threads_(std::move(factory), pool,
               RequestThreads::Limits{params->getMaxThreads(), static_cast<std::size_t>(params->getMaxQueued()),
                                      std::chrono::milliseconds(params->getThreadIdleTime().totalMilliseconds())}),
      limits_(std::move(limits)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    roomFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    threads_.setRoomCallback([fd = roomFd_] {
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) < 0) {
            // The eventfd cannot be full.
        }
    });
}

RequestGate::~RequestGate() {
    stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (roomFd_ >= 0) ::close(roomFd_);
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
    ev.data.fd = roomFd_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, roomFd_, &ev);

    // Connections whose request is not whole yet, by descriptor; the same in the order they came,
    // which is also the order of their deadlines (every connection has the same time); and per
    // peer account, in the same order.
    std::map<int, Waiting> waiting;
    std::list<int> byAge;
    std::map<std::uint32_t, std::list<int>> byAccount;
    std::array<char, kPeekLimit> peek{};
    auto forget = [&](std::map<int, Waiting>::iterator it) {
        byAge.erase(it->second.age);
        const auto account = byAccount.find(it->second.account);
        account->second.erase(it->second.accountAge);
        if (account->second.empty()) byAccount.erase(account);
        const auto next = waiting.erase(it);
        waitingNow_.store(waiting.size());
        return next;
    };
    auto drop = [&](std::map<int, Waiting>::iterator it) {
        try {
            it->second.socket.close();  // also ends its watch
        } catch (const Poco::Exception&) {
        }
        return forget(it);
    };
    // What has arrived of the request; gone tells a connection that closed before it was whole.
    auto look = [&](int fd, bool& gone) {
        gone = false;
        const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Arrival::Partial;
        if (n <= 0) {
            gone = true;
            return Arrival::Partial;
        }
        return arrival(peek.data(), static_cast<std::size_t>(n));
    };
    EveryLine refusedLines;
    EveryLine largeLines;
    EveryLine replacedLines;
    // Connections whose request has arrived but for which the request threads had no room, in
    // the order they came; handed on before any new connection is accepted. They came from the
    // waiting ones, and no connection is accepted while there are any, so they stay within the
    // bound of the waiting.
    struct Ready {
        Poco::Net::StreamSocket socket;
        Arrival what;
        std::uint32_t account;
    };
    std::deque<Ready> ready;
    // The listener is out of the watch while the request threads have no room: new connections
    // wait in the kernel's queue (its backlog) instead of being accepted and closed.
    bool noRoom = false;
    // Hands a connection whose request has arrived (or is a large one) to the request threads;
    // false when they have no room now (it is kept for when they have).
    auto handOn = [&](Poco::Net::StreamSocket& socket, Arrival what, std::uint32_t account) {
        if (what == Arrival::Refused) {
            if (refusedLines.due()) {
                OSKO_LOG(2, "requests whose head does not end within %zu bytes closed: %llu", kPeekLimit, refusedLines.take());
            }
            return true;  // the caller's socket closes
        }
        // The request threads read as blocking sockets do. The socket object still takes itself
        // for a blocking one: it was made from a descriptor and never told otherwise.
        int blocking = 0;
        if (::ioctl(socket.impl()->sockfd(), FIONBIO, &blocking) != 0) return true;
        switch (threads_.enqueue(socket, what == Arrival::TooLarge, account)) {
            case RequestThreads::Handoff::Taken:
                return true;
            case RequestThreads::Handoff::TookAnothersPlace:
                if (replacedLines.due()) {
                    OSKO_LOG(2, "large requests of an account with more of them ended for another account's: %llu",
                             replacedLines.take());
                }
                return true;
            case RequestThreads::Handoff::Full:
                noRoom = true;
                return false;
            case RequestThreads::Handoff::Refused:
                if (what == Arrival::TooLarge && largeLines.due()) {
                    OSKO_LOG(2, "too many large requests at once: %llu closed (the last of account %u)", largeLines.take(),
                             static_cast<unsigned>(account));
                }
                return true;
        }
        return true;
    };
    auto handOnOrKeep = [&](Poco::Net::StreamSocket& socket, Arrival what, std::uint32_t account) {
        if (!ready.empty() || !handOn(socket, what, account)) ready.push_back({socket, what, account});
    };
    auto check = [&](int fd, std::uint32_t events) {
        const auto it = waiting.find(fd);
        if (it == waiting.end()) return;
        bool gone = false;
        const Arrival what = look(fd, gone);
        if (what != Arrival::Partial) {
            // Out of the watch before the request threads read it: their reads, and its later
            // requests, are none of the gate's business.
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            Poco::Net::StreamSocket socket = it->second.socket;
            const std::uint32_t account = it->second.account;
            forget(it);
            handOnOrKeep(socket, what, account);
        } else if (gone || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            drop(it);  // gone, or done sending before its request was whole: it never will be
        }
        // Otherwise it waits for more bytes: the watch is edge-triggered and reports it again only
        // when they come.
    };
    EveryLine evictedLines;
    EveryLine exhaustedLines;
    // While descriptors have run out, the listener is out of the watch until then.
    constexpr auto kNotResting = std::chrono::steady_clock::time_point::max();
    auto restingUntil = kNotResting;
    // The listener is watched unless descriptors have run out or the request threads have no
    // room: a level-triggered watch would report a pending connection again and again.
    bool listenerWatched = true;
    auto watchListener = [&] {
        const bool wanted = restingUntil == kNotResting && !noRoom;
        if (wanted == listenerWatched) return;
        listenerWatched = wanted;
        acceptingPaused_.store(noRoom);
        if (!wanted) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, listenFd, nullptr);
            return;
        }
        epoll_event listen{};
        listen.events = EPOLLIN;
        listen.data.fd = listenFd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &listen);
    };
    // Takes one new connection; false when none is pending (or none can be taken now).
    auto acceptOne = [&] {
        // A connection the request threads could not take now stays in the kernel's queue.
        if (!ready.empty() || !threads_.wantRoom()) {
            noRoom = true;
            return false;
        }
        const int fd = limits_.accept ? limits_.accept(listenFd)
                                      : ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == ECONNABORTED || error == EINTR) return true;  // taken back by the client meanwhile
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // The pending connection stays pending, and the listener rests until then.
                restingUntil = std::chrono::steady_clock::now() + limits_.acceptPause;
                if (exhaustedLines.due()) {
                    OSKO_LOG(3, "http server out of descriptors (%d): new connections wait %lld ms (%llu times)", error,
                             static_cast<long long>(limits_.acceptPause.count()), exhaustedLines.take());
                }
            }
            return false;
        }
        // Counted once the connection is placed (handed on, kept, waiting or closed): whoever
        // reads the counts never finds a connection taken but nowhere.
        struct CountWhenPlaced {
            std::atomic<std::uint64_t>& count;
            ~CountWhenPlaced() { ++count; }
        } counted{accepted_};
        Poco::Net::StreamSocket accepted(new Poco::Net::StreamSocketImpl(fd));
        // Most clients send their request with the connect: it is often here already.
        bool gone = false;
        const Arrival what = look(fd, gone);
        if (what != Arrival::Partial) {
            // Only a large request's account counts, for its share of the large ones.
            handOnOrKeep(accepted, what, what == Arrival::TooLarge ? peerAccountOf(accepted) : kUnknownAccount);
            return true;
        }
        if (gone) return true;
        const std::uint32_t account = peerAccountOf(accepted);
        auto& own = byAccount[account];
        if (own.size() >= limits_.maxWaitingPerAccount || waiting.size() >= limits_.maxWaiting) {
            // The account's own oldest goes when it has its share; otherwise the oldest of the
            // account with the most waiting. The longest waiting is the likeliest never to finish.
            int victim = own.empty() ? -1 : own.front();
            if (own.size() < limits_.maxWaitingPerAccount) {
                const auto largest = std::max_element(byAccount.begin(), byAccount.end(), [](const auto& a, const auto& b) {
                    return a.second.size() < b.second.size();
                });
                victim = largest->second.front();
            }
            if (evictedLines.due()) {
                OSKO_LOG(2, "too many unfinished requests: %llu oldest connections dropped (the last of account %u)",
                         evictedLines.take(), static_cast<unsigned>(waiting.at(victim).account));
            }
            drop(waiting.find(victim));
        }
        auto& mine = byAccount[account];  // the drop may have taken the account's list away
        byAge.push_back(fd);
        mine.push_back(fd);
        waiting[fd] = {accepted, std::chrono::steady_clock::now() + limits_.requestRead, account, std::prev(byAge.end()),
                       std::prev(mine.end())};
        waitingNow_.store(waiting.size());
        // Edge-triggered: reported when more bytes come (or the client is done sending), not
        // again and again while the request is not whole. Reported once now if bytes have come
        // since the look above.
        epoll_event add{};
        add.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        add.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &add);
        return true;
    };

    std::array<epoll_event, 64> events{};
    bool stopping = false;
    while (!stopping) {
        auto wakeAt = restingUntil;
        if (!byAge.empty()) wakeAt = std::min(wakeAt, waiting.at(byAge.front()).deadline);
        int timeout = -1;
        if (wakeAt != kNotResting) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - std::chrono::steady_clock::now()).count();
            // Rounded up, so that the time has passed when the wait ends.
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, std::numeric_limits<int>::max()));
        }
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) {
            OSKO_LOG(4, "http server stopped waiting for connections (%d)", errno);
            break;
        }
        if (n > 0) ++wakeUps_;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_) {
                stopping = true;
            } else if (fd == roomFd_) {
                std::uint64_t count = 0;
                if (::read(roomFd_, &count, sizeof count) < 0) {
                    // Nothing to read: the room was told of and taken meanwhile.
                }
                // The kept connections first, in their order; the listener once they are all handed on.
                noRoom = false;
                while (!ready.empty() && handOn(ready.front().socket, ready.front().what, ready.front().account)) {
                    ready.pop_front();
                }
            } else if (fd == listenFd) {
                // A burst of connections costs one wake-up; a bounded one, so that the waiting
                // connections are looked at too.
                for (std::size_t k = 0; k < events.size() && restingUntil == kNotResting && acceptOne(); ++k) {
                }
            } else {
                check(fd, events[i].events);
            }
        }
        const auto later = std::chrono::steady_clock::now();
        if (restingUntil != kNotResting && restingUntil <= later) restingUntil = kNotResting;
        watchListener();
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
    ready.clear();  // closed unanswered, as the queued ones are at the stop
    // The listener is its owner's and outlives this loop: it leaves the watch with the watch itself.
    ::close(ep);
}
