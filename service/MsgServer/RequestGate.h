#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "MsgServer/RequestThreads.h"

// The accepting side of the command server. Connections wait here, on one thread of their own and
// without a request thread, until their request has arrived whole; only then are they queued for
// the request threads. A client that sends half a request and stops (or trickles it) therefore
// costs a descriptor, not one of the few request threads, and is closed at its deadline. The
// bytes are only looked at here (peeked), never taken: the HTTP server reads the request as sent.
//
// A request counts as arrived when its head is complete and its body, by its Content-Length or
// its chunks up to the last, has arrived too. A request larger than kPeekLimit bytes is handed on
// at its head as a large one (the request threads take only a few of those at once, and its
// reading runs under RequestDeadline); a head without an end within kPeekLimit bytes is no
// request of any client of this server and is closed. A client that is done sending before its
// request is whole is dropped at once.
//
// The gate judges a request only in the plain form in which it and the HTTP server (Poco) read
// the same head and the same body: every line ended by CR LF, a request line of a method, a
// target and a version, fields named by a token, no folded line, at most one Content-Length (of
// digits alone) or one Transfer-Encoding (exactly chunked), not both. Any other head is answered
// here at once, 400 (Bad Request), and closed: read otherwise by the server, it could leave a
// request thread waiting for a body the gate never saw. So is a request with neither a length
// nor chunks whose method is not GET, HEAD or DELETE (the server reads the body of any other
// method to the connection's end): 411 (Length Required). A request of another major version
// than 1 (HTTP/0.9, HTTP/2.0) is answered 505 (HTTP Version Not Supported) once its head is
// whole: the server speaks HTTP/1.x alone, and would answer it in that made-up version. The
// answer is one write to a socket that does not block; the client cannot hold the gate with it.
//
// An HTTP/1.1 client (or one of a later 1.x, served as 1.1) whose head asks for it ("Expect:
// 100-continue") sends its body only after the interim answer, 100 (Continue): while none of its
// body has come the gate writes that, once and in the same way, and waits for the body. A head
// answered 400, 411 or 505 gets that instead. The request threads' server then writes none of its
// own for that request (its socket tells it so, see RequestDeadline); for a request the gate did
// not tell, the server's is the one.
//
// Most clients send their request right after connecting, so it has usually arrived by the time
// the connection is accepted: such a connection is handed on at once, without being watched. The
// others are watched edge-triggered: a connection costs a look only when more of its bytes come,
// never while it waits.
//
// While the request threads have no room (all busy, their queue full), no connection is accepted:
// new ones wait in the kernel's queue and are taken once there is room, rather than being
// accepted and closed unanswered. Every connection counts under its peer account for its
// account's turn at the request threads (RequestThreads::enqueue learns the accounts the gate
// has not asked for). Large requests take a few request threads at most, shared out by peer
// account as the waiting connections are.
//
// The waiting connections are bounded in all and per peer account (the account of the process
// at the other end, as the kernel tells it), so that no account's flood evicts another account's
// clients; both bounds come from the process's descriptor limit (budgetFor). When the descriptors
// run out all the same, the listener rests for a moment instead of being reported ready again and
// again.
class RequestGate {
public:
    struct Limits {
        std::chrono::milliseconds requestRead{5000};  // from accept to the whole request
        std::size_t maxWaiting = 512;                 // connections waiting at once
        std::size_t maxWaitingPerAccount = 256;       // of one peer account; its oldest goes first
        // How long the listener rests when a connection cannot be taken for want of descriptors.
        std::chrono::milliseconds acceptPause{250};
        // Takes one connection of the listening descriptor as accept4 does (tests make it fail);
        // empty: accept4 itself.
        std::function<int(int)> accept;
    };
    // Limits of the server that keep its descriptors below the process's limit.
    struct Budget {
        std::size_t maxWaiting = 0;
        std::size_t maxWaitingPerAccount = 0;
        std::size_t maxQueued = 0;  // connections queued for the request threads
    };
    // Bytes of a request looked at before it is handed on anyway.
    static constexpr std::size_t kPeekLimit = 64 * 1024;
    // The longest line of a head, its CR LF included. The server reads a head in pieces of its
    // stream buffer (4 KiB less the few bytes it keeps to put back): a longer line comes in two
    // pieces, and a piece of two bytes ends the head for the server where the gate reads on.
    static constexpr std::size_t kLongestHeadLine = 4000;
    // Descriptors left for everything else the service holds.
    static constexpr std::size_t kReservedDescriptors = 256;

    RequestGate(Poco::Net::ServerSocket socket, Poco::Net::TCPServerConnectionFactory::Ptr factory,
                Poco::ThreadPool& pool, Poco::Net::TCPServerParams::Ptr params, Limits limits);
    // Stops (see stop()).
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    void start();
    // Stops accepting, closes the waiting connections and stops the request queue (requests being
    // handled run to their end). The listening socket stays open: it is its owner's. Idempotent.
    void stop();

    // What the bytes so far hold of a request.
    enum class Arrival {
        Partial,         // not whole yet: wait for more
        AwaitsContinue,  // not whole yet, and its client waits for the interim 100 before its body
        Whole,           // whole (or as much of it as is waited for): hand on
        TooLarge,        // larger than is waited for here: hand on as a large request
        Refused,         // a head that does not end within kPeekLimit: close
        BadRequest,      // a head or chunk the server could read otherwise: answer 400 and close
        LengthRequired,  // a body the server would read to the connection's end: answer 411 and close
        VersionNotSupported,  // a head of another major version than 1: answer 505 and close
    };
    static Arrival arrival(const char* data, std::size_t size);
    // The version the server answers a request of this version in, and reads it as: HTTP/1.0 for
    // HTTP/1.0, HTTP/1.1 for HTTP/1.1 and any later 1.x (the highest minor version it speaks);
    // nothing for another major version, or for no version of the form HTTP/d.d.
    static std::optional<std::string_view> answeredVersion(std::string_view version);
    // Whether a request of this version whose (first) Expect field has this value waits for the
    // interim answer before it sends its body: an HTTP/1.1 one (as answered) that asks for it.
    static bool asksToContinue(std::string_view version, std::string_view expect);
    // A connection's socket as the gate accepts it, which keeps whether the gate has written the
    // interim answer to it (the answer to its first request).
    class AcceptedSocket final : public Poco::Net::StreamSocketImpl {
    public:
        explicit AcceptedSocket(int fd) : StreamSocketImpl(fd) {}
        std::atomic<bool> continued{false};
    };
    // Whether the gate has told the first request on the connection to go on: false for a socket
    // the gate did not accept.
    static bool toldToContinue(const Poco::Net::StreamSocket& socket);

    // The limits for a process that may hold this many descriptors (its soft limit).
    static Budget budgetFor(std::uint64_t descriptorLimit);
    // The same for this process's soft limit now.
    static Budget currentBudget();

    // Connections accepted so far, and those waiting now (tests).
    std::uint64_t accepted() const { return accepted_.load(); }
    std::size_t waiting() const { return waitingNow_.load(); }
    // Times the gate's thread was woken with something to do (tests).
    std::uint64_t wakeUps() const { return wakeUps_.load(); }
    // No connection is accepted now: the request threads have no room (tests).
    bool acceptingPaused() const { return acceptingPaused_.load(); }
    // Request threads waiting for a connection (tests).
    int idleThreads() const { return threads_.idleThreads(); }

private:
    void loop();

    Poco::Net::ServerSocket socket_;
    RequestThreads threads_;
    const Limits limits_;
    int wakeFd_ = -1;
    int roomFd_ = -1;  // told by the request threads when they have room again
    bool stopped_ = false;
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::size_t> waitingNow_{0};
    std::atomic<std::uint64_t> wakeUps_{0};
    std::atomic<bool> acceptingPaused_{false};
    std::thread thread_;
};
