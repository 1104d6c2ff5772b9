#include "MsgServer/RequestThreads.h"

#include <Poco/Exception.h>
#include <Poco/Net/TCPServerConnection.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "Utils/LogMacros.h"

namespace {

// A connection handed on, and whether it counts among the large ones.
struct Handed {
    Poco::Net::StreamSocket socket;
    bool large = false;
};

// An idle thread waiting for its next connection. The connection is handed to it directly, so
// that waking it takes one signal and the woken thread does not contend for the queue's lock.
struct IdleThread {
    std::mutex mutex;
    std::condition_variable handed;
    std::optional<Handed> socket;
    bool released = false;  // a connection, or the stop, has been handed over

    void hand(std::optional<Handed> s) {
        // Signalled under the lock: once the thread may go on, this object may end with its wait.
        std::lock_guard lock(mutex);
        socket = std::move(s);
        released = true;
        handed.notify_one();
    }
};

}  // namespace

// Shared by the threads, which may still be serving when the server run (and this object's
// owner) has ended.
struct RequestThreads::State {
    State(Poco::Net::TCPServerConnectionFactory::Ptr f, Limits l) : factory(std::move(f)), limits(l) {}

    Poco::Net::TCPServerConnectionFactory::Ptr factory;
    const Limits limits;
    std::mutex mutex;
    std::deque<Handed> queue;
    std::vector<IdleThread*> idle;  // the latest to go idle last: it is the one taken first
    int threads = 0;                // started, not yet gone
    int large = 0;                  // large connections queued or served
    bool stopped = false;

    // One thread's life: connections until the threads stop or it stays idle too long.
    void serve() {
        std::unique_lock lock(mutex);
        while (!stopped) {
            if (!queue.empty()) {
                Handed handed = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                serveOne(handed.socket);
                lock.lock();
                if (handed.large) --large;
                continue;
            }
            IdleThread self;
            idle.push_back(&self);
            lock.unlock();
            std::unique_lock waiting(self.mutex);
            if (!self.handed.wait_for(waiting, limits.idle, [&] { return self.released; })) {
                waiting.unlock();
                lock.lock();
                const auto it = std::find(idle.begin(), idle.end(), &self);
                if (it != idle.end()) {
                    idle.erase(it);
                    break;  // idle too long; the lock is held for the count below
                }
                // Taken at the last moment: what it was handed is on its way.
                lock.unlock();
                waiting.lock();
                self.handed.wait(waiting, [&] { return self.released; });
            }
            std::optional<Handed> handed = std::move(self.socket);
            waiting.unlock();
            if (handed) serveOne(handed->socket);
            lock.lock();
            if (handed && handed->large) --large;
        }
        --threads;
    }

    void serveOne(const Poco::Net::StreamSocket& socket) {
        try {
            const std::unique_ptr<Poco::Net::TCPServerConnection> connection(factory->createConnection(socket));
            connection->run();
        } catch (const Poco::Exception&) {
            // The peer went or broke the exchange off: its connection has ended, nothing more.
        } catch (const std::exception& e) {
            OSKO_LOG(2, "http connection ended: %s", e.what());
        } catch (...) {
            OSKO_LOG(2, "http connection ended by an unknown error");
        }
    }
};

// A pool thread's task: one request thread's life. It owns itself, as the pool holds only a
// reference to it, and goes with the end of its run.
class RequestThreads::Thread final : public Poco::Runnable {
public:
    explicit Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void run() override {
        state_->serve();
        delete this;
    }

private:
    const std::shared_ptr<State> state_;
};

RequestThreads::RequestThreads(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& pool, Limits limits)
    : state_(std::make_shared<State>(std::move(factory), limits)), pool_(pool) {}

RequestThreads::~RequestThreads() { stop(); }

bool RequestThreads::enqueue(const Poco::Net::StreamSocket& socket, bool large) {
    State& s = *state_;
    {
        std::unique_lock lock(s.mutex);
        if (s.stopped) return false;  // the caller's socket closes
        if (large && s.large >= s.limits.maxLarge) return false;
        if (!s.idle.empty()) {
            IdleThread* thread = s.idle.back();
            s.idle.pop_back();
            if (large) ++s.large;
            lock.unlock();
            thread->hand(Handed{socket, large});
            return true;
        }
        if (s.queue.size() >= s.limits.maxQueued) return false;
        s.queue.push_back(Handed{socket, large});
        if (large) ++s.large;
        if (s.threads >= s.limits.maxThreads) return true;  // the next thread that finishes takes it
        ++s.threads;
    }
    auto* thread = new Thread(state_);
    try {
        pool_.start(*thread);
    } catch (const Poco::Exception& e) {
        // The running threads take the connection when they can.
        delete thread;
        std::lock_guard lock(s.mutex);
        --s.threads;
        OSKO_LOG(3, "no request thread could be started: %s", e.displayText().c_str());
    }
    return true;
}

void RequestThreads::stop() {
    std::deque<Handed> dropped;
    std::vector<IdleThread*> idle;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        dropped.swap(state_->queue);
        idle.swap(state_->idle);
    }
    for (IdleThread* thread : idle) thread->hand(std::nullopt);
    for (auto& handed : dropped) {
        try {
            handed.socket.close();
        } catch (const Poco::Exception&) {
        }
    }
}

int RequestThreads::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

int RequestThreads::idleThreads() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->idle.size());
}
