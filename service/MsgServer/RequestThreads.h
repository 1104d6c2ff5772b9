#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <cstddef>
#include <memory>

// The request threads of one server run and the queue of connections waiting for one. At most
// maxThreads connections are served at once and up to maxQueued more wait, in order; a connection
// beyond that is refused (closed). The threads come from the server's pool and stay while there
// is work: a connection handed on wakes an idle thread, or waits for the next thread that
// finishes, and starts a thread only while fewer than maxThreads run. So a steady stream of
// requests costs one wake-up per connection, not a thread start and a thread end as well.
class RequestThreads {
public:
    struct Limits {
        int maxThreads = 10;
        std::size_t maxQueued = 1024;
        std::chrono::milliseconds idle{10000};  // an idle thread goes back to the pool after this
        // Connections whose request is too large to be waited for whole before a thread takes it
        // (their reading may take a thread for the whole read time), queued or served at once:
        // the other threads stay for the requests that have arrived.
        int maxLarge = 3;
    };

    RequestThreads(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& pool, Limits limits);
    // Stops (see stop()).
    ~RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    // Serves the connection on a request thread, now or when one is free; refuses it (false) when
    // the queue is full, the threads have stopped, or it is a large one (see Limits) beyond the
    // number allowed.
    bool enqueue(const Poco::Net::StreamSocket& socket, bool large = false);
    // Takes no more connections and closes the queued ones. Connections being served run to their
    // end on their threads, which then go back to the pool; this does not wait for them.
    // Idempotent.
    void stop();

    // Threads started and not yet gone back to the pool, and those of them waiting for work (tests).
    int threads() const;
    int idleThreads() const;

private:
    struct State;
    class Thread;
    std::shared_ptr<State> state_;
    Poco::ThreadPool& pool_;
};
