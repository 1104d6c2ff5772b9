#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// Ends connections whose request has not arrived whole in time. The HTTP server reads a request
// on one of its few request threads, and its socket time-out only bounds each single read: a
// client that sends a header and stops, or trickles a byte at a time, would hold that thread for
// as long as it likes and, with a few such clients, leave every other caller unanswered. Each
// connection is armed here when its thread takes it up; the request handler disarms it once the
// whole request is read, so a handler that takes long to answer is unaffected. At the deadline
// the watchdog shuts the connection's socket down, which ends the pending read at once.
class RequestDeadline : public std::enable_shared_from_this<RequestDeadline> {
public:
    // Shared: connections of a stopped server may still be finishing after the server's run ends.
    static std::shared_ptr<RequestDeadline> create(std::chrono::milliseconds requestRead);
    // Stops the watchdog thread; armed connections are left alone from then on.
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // The request of the connection served on the calling thread has been read whole: no
    // deadline until the next request of the same connection (rearmCurrent).
    static void requestRead();
    // A kept-alive connection waits for its next request: a fresh deadline for it, counted from
    // now, plus the idle time the server allows before it.
    static void rearmCurrent(std::chrono::milliseconds idle);

    // A connection factory of the HTTP server whose connections are armed here, and whose requests
    // are given one interim answer at most (none to HTTP/1.0), the gate's or the server's.
    Poco::Net::TCPServerConnectionFactory::Ptr connectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                                                                 Poco::Net::HTTPRequestHandlerFactory::Ptr factory);

    // Armed connections (tests).
    std::size_t armed() const;

private:
    explicit RequestDeadline(std::chrono::milliseconds requestRead);
    class Connection;
    class Factory;
    class Handlers;

    std::uint64_t arm(const Poco::Net::StreamSocket& socket, std::chrono::milliseconds extra);
    void disarm(std::uint64_t id);
    void loop();

    const std::chrono::milliseconds requestRead_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // The entry holds a duplicate of the connection's descriptor, not the connection's own: the
    // request thread may close its socket at any moment (its session ends), and the number it
    // frees can be taken by the next accepted connection before the entry is disarmed. Shutting
    // down the duplicate always ends this connection's socket, never another's.
    struct Entry {
        std::chrono::steady_clock::time_point deadline;
        int fd = -1;
        Entry(std::chrono::steady_clock::time_point deadline, int fd) : deadline(deadline), fd(fd) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();
    };
    std::map<std::uint64_t, Entry> entries_;
    // When the watchdog wakes next on its own. A new deadline later than that needs no wake-up:
    // most connections are disarmed long before their deadline, and waking the watchdog for
    // each would cost every request a thread switch.
    std::chrono::steady_clock::time_point wakeAt_ = std::chrono::steady_clock::time_point::max();
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};
