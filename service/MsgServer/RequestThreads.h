#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The request threads of one server run and the queue of connections waiting for one. At most
// maxThreads connections are served at once and up to maxQueued more wait; a connection beyond
// that stays its caller's, who is told once there is room again (its client waits, it is not
// closed). The waiting connections are taken by peer account: a thread that finishes takes the
// oldest connection of the account with the fewest being served (of equals, the one that came
// first), so that one account's flood holds no more than its share of the threads while another
// account's requests wait, and each account's own connections go in the order they came. The
// threads come from the server's pool and stay while there is work: a connection handed on wakes
// an idle thread, or waits for the next thread that finishes, and starts a thread only while
// fewer than maxThreads run. So a steady stream of requests costs one wake-up per connection, not
// a thread start and a thread end as well.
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
        // Of those, of one peer account. When all are taken, an account with fewer than another
        // takes the place of the other's oldest, so that no account's large requests keep
        // another's out.
        std::size_t maxLargePerAccount = 2;
    };

    // What became of a connection handed on.
    enum class Handoff {
        Taken,              // served now or queued
        TookAnothersPlace,  // a large one, taken in place of another account's oldest (ended)
        Full,               // no room now: it stays the caller's, who is told when there is room
        Refused,            // the threads have stopped, or a large one beyond its account's share
    };

    // How a connection's peer account is learned (the kernel's lookup), for a connection handed on
    // without it; none: all such connections share one value.
    using AccountOf = std::function<std::uint32_t(const Poco::Net::StreamSocket&)>;

    RequestThreads(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& pool, Limits limits,
                   AccountOf accountOf = {});
    // Stops (see stop()).
    ~RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    // Serves the connection on a request thread, now or when one is free. It counts under its
    // peer account, for its turn among the waiting connections and, a large one, against the
    // account's share of the large ones (see Limits). Without the account given it is learned
    // through accountOf: here for one that waits or a large one; for one that an idle thread takes
    // at once, only when a free thread is to choose between the waiting connections of several
    // accounts (the connections being served then count, each under its account). A connection
    // refused, or not taken for want of room, stays the caller's (its copy closes it, or it is
    // handed on later).
    Handoff enqueue(const Poco::Net::StreamSocket& socket, bool large = false,
                    std::optional<std::uint32_t> account = std::nullopt);
    // True when a connection handed on now would be taken; otherwise false, and the room callback
    // is called once there is room (as after enqueue answered Full).
    bool wantRoom();
    // Called (on a request thread, briefly) when there is room again after Full or wantRoom;
    // never after stop() has returned. Set before the first connection is handed on.
    void setRoomCallback(std::function<void()> onRoom);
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
