#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "MsgServer/RequestThreads.h"

// The accepting side of the command server. Connections wait here, on one thread of their own and
// without a request thread, until their request has arrived whole; only then are they queued for
// the request threads. A client that sends half a request and stops (or trickles it) therefore
// costs a descriptor, not one of the few request threads, and is closed at its deadline. The
// bytes are only looked at here (peeked), never taken: the HTTP server reads the request as sent.
//
// A request counts as arrived when its head is complete and its body, by its Content-Length, has
// arrived too. A head without an end within kPeekLimit bytes, a body too large to wait for here
// and a chunked body are handed on at once; their reading then runs under RequestDeadline. A
// client that is done sending before its request is whole is dropped at once.
//
// Most clients send their request right after connecting, so it has usually arrived by the time
// the connection is accepted: such a connection is handed on at once, without being watched.
class RequestGate {
public:
    struct Limits {
        std::chrono::milliseconds requestRead{5000};  // from accept to the whole request
        std::size_t maxWaiting = 512;                 // connections waiting at once; the oldest goes first
    };
    // Bytes of a request looked at before it is handed on anyway.
    static constexpr std::size_t kPeekLimit = 64 * 1024;

    RequestGate(Poco::Net::ServerSocket socket, Poco::Net::TCPServerConnectionFactory::Ptr factory,
                Poco::ThreadPool& pool, Poco::Net::TCPServerParams::Ptr params, Limits limits);
    // Stops (see stop()).
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    void start();
    // Stops accepting, closes the waiting connections and stops the request queue (requests being
    // handled run to their end). Idempotent.
    void stop();

    // Whether the bytes so far hold a whole request, or as much of it as is waited for here.
    static bool readyForHandling(const char* data, std::size_t size);

private:
    void loop();

    Poco::Net::ServerSocket socket_;
    RequestThreads threads_;
    const Limits limits_;
    int wakeFd_ = -1;
    bool stopped_ = false;
    std::thread thread_;
};
