#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

// The threads that serve accepted LAN connections, one per connection. Finished threads are
// joined as new ones start; joinAll() waits for the ones still running (each request bounds its
// own waits), so none outlives the objects its task uses.
class LanRequestThreads {
public:
    LanRequestThreads() = default;
    ~LanRequestThreads();
    LanRequestThreads(const LanRequestThreads&) = delete;
    LanRequestThreads& operator=(const LanRequestThreads&) = delete;

    // Runs task on a thread of its own; false (task not run) when no thread could be started.
    bool start(std::function<void()> task);
    void joinAll();
    std::size_t running() const;

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
};
