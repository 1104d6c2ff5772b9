#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The threads that serve accepted LAN connections, one per connection. Finished threads are
// joined as new ones start; joinAll() waits for the ones still running (each request bounds its
// own waits), so none outlives the objects its task uses.
//
// Both the requests served at once and those of one peer address are bounded: a peer that opens
// connection after connection and sends nothing holds at most its own few threads, and a phone at
// another address still finds one free. A connection over either bound is refused at once.
class LanRequestThreads {
public:
    struct Limits {
        std::size_t maxRunning = 32;  // requests served at once
        std::size_t maxPerPeer = 4;   // of them from one address
    };
    enum class Start { Started, Busy, PeerBusy, Failed };

    LanRequestThreads() = default;
    explicit LanRequestThreads(Limits limits) : limits_(limits) {}
    ~LanRequestThreads();
    LanRequestThreads(const LanRequestThreads&) = delete;
    LanRequestThreads& operator=(const LanRequestThreads&) = delete;

    // Runs task on a thread of its own for a connection from peer; anything but Started means the
    // task does not run and the caller closes the connection.
    Start start(const std::string& peer, std::function<void()> task);
    void joinAll();
    std::size_t running() const;
    // Connections refused so far from a peer address (the latest addresses only).
    std::uint64_t refusedFrom(const std::string& peer) const;

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::string peer;
    };
    // Joins finished threads later, outside the lock.
    void reapLocked(std::list<Entry>& finished);
    void countRefusalLocked(const std::string& peer, Start why);

    const Limits limits_{};
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
    std::map<std::string, std::uint64_t> refused_;
};
