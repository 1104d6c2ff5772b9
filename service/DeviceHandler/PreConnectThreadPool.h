#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A fixed set of worker threads that run pre-connect attempts, one attempt to its end per worker.
// Waiting tasks form one double-ended queue: automatic tasks join at the back, a task the user
// asked for goes to the front. Each task carries the id of its phone, so a phone's waiting task can
// be found and removed.
//
// Every task's future becomes ready: with the attempt's result when it ran, with false when it was
// dropped (removed, refused, or still waiting at stop). Futures are shared: a task moved to the
// front keeps the future its first submitter waits on. stop() drops what waits and joins the
// workers after the attempts under way have ended; start() may run the pool again.
class PreConnectThreadPool {
public:
    using Task = std::function<bool()>;
    // Waiting tasks beyond this are refused (logged): a phone waits at most once per pool in the
    // normal course, so this is far above any real list.
    static constexpr std::size_t kMaxWaiting = 4096;

    explicit PreConnectThreadPool(std::string name);
    ~PreConnectThreadPool();
    PreConnectThreadPool(const PreConnectThreadPool&) = delete;
    PreConnectThreadPool& operator=(const PreConnectThreadPool&) = delete;

    // Makes workerCount workers unless the pool runs already.
    void start(std::size_t workerCount);
    // Queues the task under id at the front or at the back and wakes one worker. A pool that does
    // not run, or whose queue is full, refuses it: the future is ready with false.
    std::shared_future<bool> submit(const std::string& id, Task task, bool atFront);
    // Moves the first waiting task with this id to the front; its future, or an empty one when no
    // task with the id waits.
    std::shared_future<bool> moveToFront(const std::string& id);
    // A task with this id waits (running tasks do not count).
    bool contains(const std::string& id) const;
    // Removes the first waiting task with this id; true when there was one.
    bool remove(const std::string& id);
    // Removes every waiting task; the number removed.
    std::size_t removeAll();
    // The ids of the waiting tasks, front first.
    std::vector<std::string> waitingIds() const;
    // Attempts running now.
    std::size_t running() const;
    bool isRunning() const;
    // Drops the waiting tasks, wakes the workers and joins them (an attempt under way ends first).
    void stop();

private:
    struct Entry {
        std::string id;
        Task task;
        std::promise<bool> done;
        std::shared_future<bool> result;
    };
    void workerLoop();

    const std::string name_;
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    bool started_ = false;
    std::size_t running_ = 0;
};
