#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// Bounds the HTTP exchanges of the service (with the connection center and with the PC clients) as
// a whole, not only each read: a peer that sends its answer a byte at a time never lets a single
// read wait long, so only a deadline on the whole exchange ends it. And lets a stop end the
// exchanges under way at once instead of waiting for them.
//
// An exchange's socket is watched from the moment it exists (before its connect): when the
// exchange's deadline passes, or when a group it belongs to is cancelled, the socket is shut down,
// which wakes whatever waits on it (the connect, the TLS handshake, a read or a write), and the
// exchange counts as failed. The watch holds a duplicate of the descriptor, so a shutdown never
// reaches a socket that took over the number.
namespace httpexchange {

// Exchanges that end together: those a thread makes while it is inside a Scope of the group (a
// subscriber's threads, a channel's request thread ...).
class CancelGroup {
public:
    struct State;
    CancelGroup();
    ~CancelGroup();
    CancelGroup(const CancelGroup&) = delete;
    CancelGroup& operator=(const CancelGroup&) = delete;

    // Ends every exchange of the group under way; later ones fail at once until reset().
    void cancel();
    void reset();
    bool cancelled() const;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// While it lives, the exchanges the calling thread makes belong to the group (and to those of
// enclosing scopes).
class Scope {
public:
    explicit Scope(const CancelGroup& group);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// The service's stop: every exchange under way in the process ends, and new ones fail at once,
// while the object lives.
class StopAll {
public:
    StopAll();
    ~StopAll();
    StopAll(const StopAll&) = delete;
    StopAll& operator=(const StopAll&) = delete;
};

// True when an exchange the calling thread made now would fail at once (a group of its scopes is
// cancelled, or the service stops): for the waits between attempts.
bool cancelledHere();

// One exchange: its deadline runs from construction.
class Exchange {
public:
    explicit Exchange(std::chrono::milliseconds budget);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The deadline passed or the exchange was cancelled: whatever the socket gave is not to be
    // trusted (a shutdown reads like the end of the body).
    bool ended() const;
    // Time left before the deadline (0 once ended).
    std::chrono::milliseconds left() const;

    // A session to host:port over a connection made inside the budget: plain HTTP, or TLS with the
    // context (which checks the server's certificate and host name) when it is given. Its reads
    // and writes each wait at most ioTimeout. Raises the library's exceptions, as a session does;
    // an exchange that ended raises a TimeoutException.
    std::unique_ptr<Poco::Net::HTTPClientSession> openSession(const std::string& host, std::uint16_t port,
                                                             Poco::Net::Context::Ptr tls,
                                                             std::chrono::milliseconds ioTimeout);

    struct Entry;

private:
    void watch(int fd);
    std::shared_ptr<Entry> entry_;
};

}  // namespace httpexchange
