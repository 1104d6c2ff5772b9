/*
 * Runs queued tasks on worker threads and reports each outcome through a shared future. submit
 * puts an entry into the queue, a worker takes it from the front, runs it without the lock and
 * fulfils its promise; remove, removeAll and stop fulfil the promises of entries they drop with
 * false. One mutex guards the queue, the flags, the worker list and the running count, and start
 * must come before submit or the task is refused.
 */
#include "DeviceHandler/PreConnectThreadPool.h"

#include <exception>
#include <optional>
#include <system_error>

#include "Utils/LogMacros.h"

namespace {

std::shared_future<bool> readyWith(bool value) {
    std::promise<bool> p;
    p.set_value(value);
    return p.get_future().share();
}

}  // namespace

PreConnectThreadPool::PreConnectThreadPool(std::string name) : name_(std::move(name)) {}

PreConnectThreadPool::~PreConnectThreadPool() { stop(); }

void PreConnectThreadPool::start(std::size_t workerCount) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    stopping_ = false;
    started_ = true;
    for (std::size_t i = 0; i < workerCount; ++i) {
        try {
            workers_.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error& e) {
            OSKO_LOG(4, "%s: a worker cannot start: %s", name_.c_str(), e.what());
            // Workers already made stay in use. If not even the first could start, workers_ is
            // empty and submit refuses tasks although started_ is set, so no future waits for a
            // worker that does not exist.
            break;
        }
    }
}

std::shared_future<bool> PreConnectThreadPool::submit(const std::string& id, Task task, bool atFront) {
    std::shared_future<bool> future;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || stopping_ || workers_.empty()) {
            OSKO_LOG(2, "%s does not run: the task of %s is not queued", name_.c_str(), id.c_str());
            return readyWith(false);
        }
        if (queue_.size() >= kMaxWaiting) {
            OSKO_LOG(3, "%s: %zu tasks wait already, the one of %s is not queued", name_.c_str(), kMaxWaiting,
                     id.c_str());
            return readyWith(false);
        }
        Entry entry{id, std::move(task), {}, {}};
        // A promise gives out its future only once, so the shared one is kept in the entry for
        // moveToFront to hand out again.
        entry.result = entry.done.get_future().share();
        future = entry.result;
        if (atFront) {
            queue_.push_front(std::move(entry));
        } else {
            queue_.push_back(std::move(entry));
        }
    }
    // The worker looks at the queue under the same lock, so this wake-up is never lost.
    wake_.notify_one();
    return future;
}

std::shared_future<bool> PreConnectThreadPool::moveToFront(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->id != id) continue;
        // The entry is moved out before the erase, which invalidates the iterator; the loop
        // therefore returns without using it again.
        Entry entry = std::move(*it);
        queue_.erase(it);
        std::shared_future<bool> future = entry.result;
        queue_.push_front(std::move(entry));
        return future;
    }
    return {};
}

bool PreConnectThreadPool::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : queue_) {
        if (e.id == id) return true;
    }
    return false;
}

bool PreConnectThreadPool::remove(const std::string& id) {
    std::optional<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->id == id) {
                removed = std::move(*it);
                queue_.erase(it);
                break;
            }
        }
    }
    if (!removed) return false;
    // The promise is fulfilled after the lock is released, so a woken waiter can call back into
    // the pool without first blocking on this thread.
    removed->done.set_value(false);
    return true;
}

std::size_t PreConnectThreadPool::removeAll() {
    std::deque<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the queue in one step; from then on no worker can take these entries,
        // and each promise is set exactly once.
        removed.swap(queue_);
    }
    for (Entry& e : removed) e.done.set_value(false);
    return removed.size();
}

std::vector<std::string> PreConnectThreadPool::waitingIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(queue_.size());
    for (const Entry& e : queue_) ids.push_back(e.id);
    return ids;
}

std::size_t PreConnectThreadPool::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool PreConnectThreadPool::isRunning() const {
    std::lock_guard lock(mutex_);
    return started_ && !stopping_;
}

void PreConnectThreadPool::workerLoop() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping is tested before the queue, so a worker leaves even while tasks wait; stop
            // answers those through removeAll.
            if (stopping_) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
            // Counted under the same lock as the pop, so there is no moment when the task is
            // neither waiting nor running.
            ++running_;
        }
        bool result = false;
        try {
            result = entry.task();
        } catch (const std::exception& e) {
            // result is still false here, so a task that throws a standard exception counts as a
            // failed attempt and the worker goes on to the next one.
            OSKO_LOG(4, "%s: the task of %s ended with an error: %s", name_.c_str(), entry.id.c_str(), e.what());
        }
        // The future becomes ready before the count drops, so a waiter that calls running() at
        // once may still see this task counted.
        entry.done.set_value(result);
        std::lock_guard lock(mutex_);
        --running_;
    }
}

void PreConnectThreadPool::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        started_ = false;
        // Taking the threads out of workers_ lets the joins below run without the lock, which a
        // finishing worker needs to lower running_. It also means that a second stop does not join
        // the same threads again.
        workers.swap(workers_);
    }
    wake_.notify_all();
    const std::size_t dropped = removeAll();
    if (dropped) OSKO_LOG(2, "%s stops: %zu waiting tasks dropped", name_.c_str(), dropped);
    std::vector<std::thread> self;
    for (std::thread& t : workers) {
        if (t.get_id() == std::this_thread::get_id()) {
            // A task stopping its own pool: its worker ends after the task and is joined later.
            self.push_back(std::move(t));
            continue;
        }
        t.join();
    }
    if (!self.empty()) {
        std::lock_guard lock(mutex_);
        // Kept here so that a later stop, such as the destructor's, can join it.
        for (std::thread& t : self) workers_.push_back(std::move(t));
    }
}
