#include "MsgServer/RequestGate.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBufferAllocator.h>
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
#include <cctype>
#include <cerrno>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "Utils/LogMacros.h"
#include "platform/local_peer.h"

// A line the server reads in one piece of its buffer (see kLongestHeadLine).
static_assert(RequestGate::kLongestHeadLine + 8 <= Poco::Net::HTTPBufferAllocator::BUFFER_SIZE);

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A byte of a token (a method, a field's name).
bool isTokenByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenByte(static_cast<unsigned char>(c)); });
}

// A byte that is no control: visible, or beyond ASCII.
bool isVisible(unsigned char c) { return (c > 0x20 && c < 0x7f) || c >= 0x80; }

// A field value's or a chunk extension's bytes: visible ones, spaces and tabs.
bool isFieldText(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == ' ' || b == '\t' || isVisible(b);
    });
}

using Arrival = RequestGate::Arrival;

// A Content-Length larger than this is none a client sends; the server's number parser checks
// its bounds only roughly beyond it.
constexpr std::uint64_t kLargestLength = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 10;

// One line of a head or a chunked body, from `at`. A line ends with CR LF; one ended by LF alone,
// one holding a CR of its own, or one longer than kLongestHeadLine is none the two readers are
// sure to read alike.
enum class LineIs { Whole, Unfinished, Bad };
LineIs nextLine(std::string_view bytes, std::size_t at, std::string_view& line, std::size_t& next) {
    const std::size_t lf = bytes.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (end - at > RequestGate::kLongestHeadLine) return LineIs::Bad;
    line = bytes.substr(at, end - at);
    if (lf == std::string_view::npos) {
        // A CR at the end may be the first half of the line's end.
        const std::string_view soFar = !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        return soFar.find('\r') == std::string_view::npos ? LineIs::Unfinished : LineIs::Bad;
    }
    if (line.size() < 2 || line[line.size() - 2] != '\r') return LineIs::Bad;
    line.remove_suffix(2);
    if (line.find('\r') != std::string_view::npos) return LineIs::Bad;
    next = end;
    return LineIs::Whole;
}

// "METHOD target HTTP/x.y", one space apart.
bool requestLine(std::string_view line, std::string_view& method, std::string_view& version) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    method = line.substr(0, first);
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view target = line.substr(first + 1, second - first - 1);
    version = line.substr(second + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return isToken(method) && !target.empty() &&
           std::all_of(target.begin(), target.end(), [](char c) { return isVisible(static_cast<unsigned char>(c)); }) &&
           version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

// What a head says of its body.
struct BodyFraming {
    std::optional<std::uint64_t> length;
    bool chunked = false;
    // The first Expect field's value, as the server reads it (it looks at the first alone).
    std::optional<std::string_view> expect;
};

// One field of a head. The two fields that frame the body are taken only in one plain form each:
// the server takes the first of two, and reads a number with a sign, spaces or thousands'
// separators, and a coding list, otherwise than the gate would.
bool field(std::string_view line, BodyFraming& framing) {
    const std::size_t colon = line.find(':');
    // A name that is no token (spaces before the colon, a folded line's leading blank) is refused.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view raw = line.substr(colon + 1);
    if (!isFieldText(raw)) return false;
    const std::string_view value = trimmed(raw);
    if (equalsNoCase(name, "Content-Length")) {
        if (framing.length || value.empty()) return false;
        std::uint64_t n = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            if (n > kLargestLength) return false;
        }
        framing.length = n;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
        if (framing.chunked || !equalsNoCase(value, "chunked")) return false;
        framing.chunked = true;
    } else if (equalsNoCase(name, "Expect") && !framing.expect) {
        framing.expect = value;
    }
    return true;
}

// Whether a chunked body starting at `at` has arrived up to its last chunk and the trailers' end.
// Each chunk is its size (hexadecimal digits, at most the eight the server reads), an extension
// or none, CR LF, its bytes and CR LF; anything else is refused, as the server would read past it
// (it skips blanks before a size) or stop short.
Arrival chunkedArrival(std::string_view bytes, std::size_t at) {
    constexpr std::size_t limit = RequestGate::kPeekLimit;
    const auto notYet = [&] { return bytes.size() >= limit ? Arrival::TooLarge : Arrival::Partial; };
    for (;;) {
        std::string_view line;
        std::size_t next = 0;
        switch (nextLine(bytes, at, line, next)) {
            case LineIs::Bad:
                return Arrival::BadRequest;
            case LineIs::Unfinished:
                return notYet();
            case LineIs::Whole:
                break;
        }
        std::size_t digits = 0;
        std::size_t size = 0;
        for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
            const char c = line[digits];
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        const std::string_view extension = line.substr(digits);
        if (digits == 0 || digits > 8 || (!extension.empty() && (extension.front() != ';' || !isFieldText(extension)))) {
            return Arrival::BadRequest;
        }
        at = next;
        if (size == 0) {
            // The trailers, up to an empty line.
            for (;;) {
                switch (nextLine(bytes, at, line, next)) {
                    case LineIs::Bad:
                        return Arrival::BadRequest;
                    case LineIs::Unfinished:
                        return notYet();
                    case LineIs::Whole:
                        break;
                }
                if (line.empty()) return Arrival::Whole;
                at = next;
            }
        }
        if (at + size + 2 > limit) return Arrival::TooLarge;
        if (bytes.size() < at + size + 2) return Arrival::Partial;
        if (bytes.substr(at + size, 2) != "\r\n") return Arrival::BadRequest;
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

// A connection waiting for the rest of its request, under an id of its own: its descriptor's
// number may be another connection's a moment after it is closed.
using ConnectionId = std::uint64_t;
struct Waiting {
    Poco::Net::StreamSocket socket;
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::uint32_t account = kUnknownAccount;
    std::list<ConnectionId>::iterator age;         // in the order of all
    std::list<ConnectionId>::iterator accountAge;  // in the order of its account's
};

// What a watch reports: the listener, the two eventfds, or a waiting connection (by its id, from
// kFirstConnection on). A report read in a batch may come after its connection was closed
// (evicted for a newer one) and its descriptor's number given to a connection accepted later in
// the same batch: by its id it finds no connection, never that one.
constexpr ConnectionId kListener = 0;
constexpr ConnectionId kWake = 1;
constexpr ConnectionId kRoom = 2;
constexpr ConnectionId kFirstConnection = 3;

// The answers the gate writes itself; the connection closes after them.
constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kLengthRequiredAnswer =
    "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kVersionNotSupportedAnswer =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The interim answer to a client that waits for it before sending its body.
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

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
    std::string_view method;
    std::string_view version;
    BodyFraming framing;
    std::size_t at = 0;
    for (bool first = true;; first = false) {
        std::string_view line;
        std::size_t next = 0;
        switch (nextLine(bytes, at, line, next)) {
            case LineIs::Bad:
                return Arrival::BadRequest;
            case LineIs::Unfinished:
                return size >= kPeekLimit ? Arrival::Refused : Arrival::Partial;
            case LineIs::Whole:
                break;
        }
        at = next;
        if (first) {
            // No blank line before it either: the server skips blanks there, and across lines.
            if (!requestLine(line, method, version)) return Arrival::BadRequest;
        } else if (line.empty()) {
            break;  // the head's end
        } else if (!field(line, framing)) {
            return Arrival::BadRequest;
        }
    }
    const std::size_t headLength = at;
    if (!answeredVersion(version)) return Arrival::VersionNotSupported;
    // Both: the one reader could take the one, the other the other.
    if (framing.length && framing.chunked) return Arrival::BadRequest;
    // A client that asks for the interim answer sends its body only once it has come (or once it
    // is tired of waiting).
    const bool waits = framing.expect && asksToContinue(version, *framing.expect);
    const auto notYet = [&](Arrival what) {
        return what == Arrival::Partial && waits && size == headLength ? Arrival::AwaitsContinue : what;
    };
    if (framing.chunked) return notYet(chunkedArrival(bytes, headLength));
    if (!framing.length) {
        // The server reads no body for these three (by their exact names); for any other method
        // it reads one to the connection's end.
        return method == "GET" || method == "HEAD" || method == "DELETE" ? Arrival::Whole : Arrival::LengthRequired;
    }
    if (*framing.length > kPeekLimit || headLength + *framing.length > kPeekLimit) return Arrival::TooLarge;
    return size >= headLength + *framing.length ? Arrival::Whole : notYet(Arrival::Partial);
}

std::optional<std::string_view> RequestGate::answeredVersion(std::string_view version) {
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
        return std::nullopt;
    }
    return version[7] == '0' ? "HTTP/1.0" : "HTTP/1.1";
}

bool RequestGate::asksToContinue(std::string_view version, std::string_view expect) {
    // HTTP/1.0 has no interim answers: its clients' expectation is ignored, and they are never sent one.
    return answeredVersion(version) == "HTTP/1.1" && equalsNoCase(trimmed(expect), "100-continue");
}

bool RequestGate::toldToContinue(const Poco::Net::StreamSocket& socket) {
    const auto* accepted = dynamic_cast<const AcceptedSocket*>(socket.impl());
    return accepted && accepted->continued.load();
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
                                      std::chrono::milliseconds(params->getThreadIdleTime().totalMilliseconds())},
               peerAccountOf),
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
    auto watch = [ep](int fd, std::uint32_t events, ConnectionId id) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    watch(listenFd, EPOLLIN, kListener);
    watch(wakeFd_, EPOLLIN, kWake);
    watch(roomFd_, EPOLLIN, kRoom);

    // Connections whose request is not whole yet, by id; the same in the order they came, which
    // is also the order of their deadlines (every connection has the same time); and per peer
    // account, in the same order.
    std::map<ConnectionId, Waiting> waiting;
    std::list<ConnectionId> byAge;
    std::map<std::uint32_t, std::list<ConnectionId>> byAccount;
    ConnectionId lastId = kFirstConnection - 1;
    std::array<char, kPeekLimit> peek{};
    auto forget = [&](std::map<ConnectionId, Waiting>::iterator it) {
        byAge.erase(it->second.age);
        const auto account = byAccount.find(it->second.account);
        account->second.erase(it->second.accountAge);
        if (account->second.empty()) byAccount.erase(account);
        const auto next = waiting.erase(it);
        waitingNow_.store(waiting.size());
        return next;
    };
    auto drop = [&](std::map<ConnectionId, Waiting>::iterator it) {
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
    EveryLine answeredLines;
    EveryLine versionLines;
    EveryLine largeLines;
    EveryLine replacedLines;
    // A request the server would read otherwise than the gate, or of a version it does not speak:
    // answered here, and closed. The bytes that came are taken first (a socket closed with unread
    // bytes is reset, and the reset may overtake the answer); the answer is one write that does
    // not block, to a socket whose buffer has room for it.
    auto answer = [&](Poco::Net::StreamSocket& socket, Arrival what) {
        const int fd = socket.impl()->sockfd();
        if (::recv(fd, peek.data(), peek.size(), MSG_DONTWAIT) < 0) {
            // Nothing to take (or the client went): the answer is written all the same.
        }
        const std::string_view reply = what == Arrival::LengthRequired        ? kLengthRequiredAnswer
                                       : what == Arrival::VersionNotSupported ? kVersionNotSupportedAnswer
                                                                              : kBadRequestAnswer;
        if (::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // The client went: nothing to answer.
        }
        if (what == Arrival::VersionNotSupported) {
            if (versionLines.due()) {
                OSKO_LOG(2, "requests of an HTTP version the server does not speak answered at once (505): %llu",
                         versionLines.take());
            }
        } else if (answeredLines.due()) {
            OSKO_LOG(2, "requests the http server would read otherwise answered at once (400 or 411): %llu",
                     answeredLines.take());
        }
        try {
            socket.close();
        } catch (const Poco::Exception&) {
        }
    };
    // A client that waits for the interim answer before it sends its body is told to go on, once:
    // one write that does not block, the first the connection is sent (its buffer has room).
    // Without it the client would wait its own while, or for good, and the gate would close it
    // at its deadline unanswered. The body it then sends is waited for and judged as any other.
    // The socket keeps that it was told: the request threads' server tells no request twice.
    auto askToContinue = [](Waiting& w) {
        auto& accepted = static_cast<AcceptedSocket&>(*w.socket.impl());
        if (accepted.continued.exchange(true)) return;
        if (::send(w.fd, kContinueAnswer.data(), kContinueAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // The client went: its end is seen with its next report.
        }
    };
    // Connections whose request has arrived but for which the request threads had no room, in
    // the order they came; handed on before any new connection is accepted. They came from the
    // waiting ones, and no connection is accepted while there are any, so they stay within the
    // bound of the waiting.
    struct Ready {
        Poco::Net::StreamSocket socket;
        Arrival what;
        std::optional<std::uint32_t> account;
    };
    std::deque<Ready> ready;
    // The listener is out of the watch while the request threads have no room: new connections
    // wait in the kernel's queue (its backlog) instead of being accepted and closed.
    bool noRoom = false;
    // Hands a connection whose request has arrived (or is a large one) to the request threads;
    // false when they have no room now (it is kept for when they have).
    auto handOn = [&](Poco::Net::StreamSocket& socket, Arrival what, std::optional<std::uint32_t> account) {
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
                             static_cast<unsigned>(account.value_or(kUnknownAccount)));
                }
                return true;
        }
        return true;
    };
    // The account, when the gate knows it; else the request threads learn it (see enqueue).
    auto handOnOrKeep = [&](Poco::Net::StreamSocket& socket, Arrival what, std::optional<std::uint32_t> account) {
        if (what == Arrival::BadRequest || what == Arrival::LengthRequired || what == Arrival::VersionNotSupported) {
            answer(socket, what);
            return;
        }
        if (!ready.empty() || !handOn(socket, what, account)) ready.push_back({socket, what, account});
    };
    auto check = [&](ConnectionId id, std::uint32_t events) {
        const auto it = waiting.find(id);
        if (it == waiting.end()) return;  // closed meanwhile: the report was its, not a newer connection's
        bool gone = false;
        const Arrival what = look(it->second.fd, gone);
        if (what != Arrival::Partial && what != Arrival::AwaitsContinue) {
            // Out of the watch before the request threads read it: their reads, and its later
            // requests, are none of the gate's business.
            ::epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
            Poco::Net::StreamSocket socket = it->second.socket;
            const std::uint32_t account = it->second.account;
            forget(it);
            handOnOrKeep(socket, what, account);
        } else if (gone || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            drop(it);  // gone, or done sending before its request was whole: it never will be
        } else if (what == Arrival::AwaitsContinue) {
            askToContinue(it->second);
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
        watch(listenFd, EPOLLIN, kListener);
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
        Poco::Net::StreamSocket accepted(new AcceptedSocket(fd));
        // Most clients send their request with the connect: it is often here already.
        bool gone = false;
        const Arrival what = look(fd, gone);
        if (what != Arrival::Partial && what != Arrival::AwaitsContinue) {
            // Its account counts for its turn: the request threads ask for it when they need it
            // (one an idle thread takes at once costs no lookup until threads are to choose
            // between accounts). A large one's is asked for now, for its share and the log.
            handOnOrKeep(accepted, what, what == Arrival::TooLarge ? std::optional(peerAccountOf(accepted)) : std::nullopt);
            return true;
        }
        if (gone) return true;
        const std::uint32_t account = peerAccountOf(accepted);
        auto& own = byAccount[account];
        if (own.size() >= limits_.maxWaitingPerAccount || waiting.size() >= limits_.maxWaiting) {
            // The account's own oldest goes when it has its share; otherwise the oldest of the
            // account with the most waiting. The longest waiting is the likeliest never to finish.
            ConnectionId victim = own.empty() ? 0 : own.front();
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
        const ConnectionId id = ++lastId;
        byAge.push_back(id);
        mine.push_back(id);
        Waiting& entry = waiting[id] = {accepted, fd, std::chrono::steady_clock::now() + limits_.requestRead, account,
                                        std::prev(byAge.end()), std::prev(mine.end())};
        if (what == Arrival::AwaitsContinue) askToContinue(entry);
        waitingNow_.store(waiting.size());
        // Edge-triggered: reported when more bytes come (or the client is done sending), not
        // again and again while the request is not whole. Reported once now if bytes have come
        // since the look above.
        watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLET, id);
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
            const ConnectionId id = events[i].data.u64;
            if (id == kWake) {
                stopping = true;
            } else if (id == kRoom) {
                std::uint64_t count = 0;
                if (::read(roomFd_, &count, sizeof count) < 0) {
                    // Nothing to read: the room was told of and taken meanwhile.
                }
                // The kept connections first, in their order; the listener once they are all handed on.
                noRoom = false;
                while (!ready.empty() && handOn(ready.front().socket, ready.front().what, ready.front().account)) {
                    ready.pop_front();
                }
            } else if (id == kListener) {
                // A burst of connections costs one wake-up; a bounded one, so that the waiting
                // connections are looked at too.
                for (std::size_t k = 0; k < events.size() && restingUntil == kNotResting && acceptOne(); ++k) {
                }
            } else {
                check(id, events[i].events);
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
