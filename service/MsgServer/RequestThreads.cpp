#include "MsgServer/RequestThreads.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Utils/LogMacros.h"

namespace {

// A connection handed on; a large one has an id (0 for the others) under its peer account.
// `order` is the order in which the connections were handed on. One taken at once by an idle
// thread may come without its account: it has an id under which its account is learned later
// (0 for the others).
struct Handed {
    Poco::Net::StreamSocket socket;
    std::uint64_t largeId = 0;
    std::uint32_t account = 0;
    std::uint64_t order = 0;
    std::uint64_t unlearnedId = 0;
};

// A large connection queued or being served, with a duplicate of its descriptor: the connection
// may be ended through it (shut down) while its thread reads it, and the duplicate keeps its
// socket from being closed, and its descriptor number taken again, meanwhile.
struct LargeOne {
    std::uint64_t id = 0;
    int watch = -1;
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
    State(Poco::Net::TCPServerConnectionFactory::Ptr f, Limits l, AccountOf a)
        : factory(std::move(f)), limits(l), accountOf(std::move(a)) {}

    Poco::Net::TCPServerConnectionFactory::Ptr factory;
    const Limits limits;
    const AccountOf accountOf;
    std::mutex mutex;
    // The connections waiting for a thread, by peer account, each account's in the order they
    // came; queuedCount in all.
    std::map<std::uint32_t, std::deque<Handed>> queue;
    std::size_t queuedCount = 0;
    std::uint64_t lastOrder = 0;
    // The connections being served, by peer account.
    std::map<std::uint32_t, int> serving;
    // Of those taken at once without their account: the ones whose account is not known yet, and
    // the ones whose account was learned since (counted in serving under it), by their id. The
    // first are held through a duplicate of their descriptor (as the large ones' watch), so that
    // a lookup never reads a socket its thread is closing, nor a number taken again since.
    std::map<std::uint64_t, Poco::Net::StreamSocket> unlearned;
    std::map<std::uint64_t, std::uint32_t> learned;
    std::uint64_t lastUnlearnedId = 0;
    std::vector<IdleThread*> idle;  // the latest to go idle last: it is the one taken first
    int threads = 0;                // started, not yet gone
    int large = 0;                  // large connections queued or served
    // The same by peer account, the oldest first.
    std::map<std::uint32_t, std::deque<LargeOne>> largeByAccount;
    std::uint64_t lastLargeId = 0;
    std::function<void()> onRoom;
    bool roomWanted = false;  // the caller waits to be told of room
    bool stopped = false;

    ~State() {
        for (auto& [account, ones] : largeByAccount) {
            for (const LargeOne& one : ones) ::close(one.watch);
        }
    }

    bool hasRoom() const { return !idle.empty() || queuedCount < limits.maxQueued; }
    void push(Handed handed) {
        handed.order = ++lastOrder;
        queue[handed.account].push_back(std::move(handed));
        ++queuedCount;
    }
    // Under the lock: the next connection a free thread serves. The accounts take turns by how
    // many of their connections are being served: the one with the fewest goes first (of equals,
    // the one whose connection came first), so that while another account's requests wait no
    // account is given more than its share of the threads, however many of its own wait.
    Handed takeNext() {
        auto next = queue.end();
        int fewest = 0;
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            const auto served = serving.find(it->first);
            const int mine = served == serving.end() ? 0 : served->second;
            if (next == queue.end() || mine < fewest ||
                (mine == fewest && it->second.front().order < next->second.front().order)) {
                next = it;
                fewest = mine;
            }
        }
        Handed handed = std::move(next->second.front());
        next->second.pop_front();
        if (next->second.empty()) queue.erase(next);
        --queuedCount;
        return handed;
    }
    std::uint32_t learnAccount(const Poco::Net::StreamSocket& socket) const { return accountOf ? accountOf(socket) : 0; }
    // Under the lock: a connection is taken up by a thread. One without its account is counted
    // once its account is learned.
    void servingStarts(Handed& handed, std::optional<std::uint32_t> account) {
        if (account) {
            handed.account = *account;
            ++serving[*account];
            return;
        }
        const int duplicate = ::fcntl(handed.socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) {
            // Out of descriptors: it counts with the others whose account is not known.
            ++serving[handed.account];
            return;
        }
        handed.unlearnedId = ++lastUnlearnedId;
        unlearned.emplace(handed.unlearnedId, Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(duplicate)));
    }
    void servingEnds(const Handed& handed) {
        std::uint32_t account = handed.account;
        if (handed.unlearnedId != 0) {
            if (unlearned.erase(handed.unlearnedId) != 0) return;  // never counted
            const auto it = learned.find(handed.unlearnedId);
            if (it == learned.end()) return;
            account = it->second;
            learned.erase(it);
        }
        const auto it = serving.find(account);
        if (it != serving.end() && --it->second <= 0) serving.erase(it);
    }
    // Under the lock, which it lets go meanwhile: the accounts of the connections being served
    // whose account is not known yet are learned and counted. Needed only when a free thread
    // chooses between accounts, so that a connection that an idle thread took at once costs no
    // lookup until then (while connections wait, no thread is idle, so none is added meanwhile).
    void learnServed(std::unique_lock<std::mutex>& lock) {
        const std::vector<std::pair<std::uint64_t, Poco::Net::StreamSocket>> toLearn(unlearned.begin(), unlearned.end());
        lock.unlock();
        std::vector<std::pair<std::uint64_t, std::uint32_t>> accounts;
        for (const auto& [id, socket] : toLearn) accounts.emplace_back(id, learnAccount(socket));
        lock.lock();
        for (const auto& [id, account] : accounts) {
            if (unlearned.erase(id) == 0) continue;  // ended meanwhile, or learned by another thread
            learned.emplace(id, account);
            ++serving[account];
        }
    }
    // Under the lock: a thread has taken a connection off the queue, or is idle.
    void roomMade() {
        if (!roomWanted || stopped) return;
        roomWanted = false;
        if (onRoom) onRoom();
    }
    // Under the lock: a large connection has ended (or was never served); nothing when it was
    // ended in favour of another account's already.
    void largeDone(const Handed& handed) {
        if (handed.largeId == 0) return;
        const auto account = largeByAccount.find(handed.account);
        if (account == largeByAccount.end()) return;
        auto& ones = account->second;
        const auto it = std::find_if(ones.begin(), ones.end(), [&](const LargeOne& o) { return o.id == handed.largeId; });
        if (it == ones.end()) return;
        ::close(it->watch);
        ones.erase(it);
        if (ones.empty()) largeByAccount.erase(account);
        --large;
    }
    // Under the lock: ends the oldest large connection of the account with the most, for one of
    // an account that has `own` of them. False when no account has more than that.
    bool endAnothersLarge(std::size_t own) {
        const auto most = std::max_element(largeByAccount.begin(), largeByAccount.end(),
                                           [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        if (most == largeByAccount.end() || most->second.size() <= own) return false;
        const LargeOne victim = most->second.front();
        const std::uint32_t victimAccount = most->first;
        most->second.pop_front();
        if (most->second.empty()) largeByAccount.erase(most);
        --large;
        const auto account = queue.find(victimAccount);
        const auto queued = account == queue.end()
                                ? std::deque<Handed>::iterator{}
                                : std::find_if(account->second.begin(), account->second.end(),
                                               [&](const Handed& h) { return h.largeId == victim.id; });
        if (account != queue.end() && queued != account->second.end()) {
            account->second.erase(queued);  // its socket closes with the entry
            if (account->second.empty()) queue.erase(account);
            --queuedCount;
        } else {
            // Being read on its thread: the read ends at once, and with it the connection.
            ::shutdown(victim.watch, SHUT_RDWR);
        }
        ::close(victim.watch);
        return true;
    }

    // One thread's life: connections until the threads stop or it stays idle too long.
    void serve() {
        std::unique_lock lock(mutex);
        while (!stopped) {
            if (!queue.empty()) {
                if (queue.size() > 1 && !unlearned.empty()) {
                    learnServed(lock);
                    continue;
                }
                Handed handed = takeNext();
                servingStarts(handed, handed.account);
                roomMade();
                lock.unlock();
                serveOne(handed.socket);
                lock.lock();
                servingEnds(handed);
                largeDone(handed);
                continue;
            }
            IdleThread self;
            idle.push_back(&self);
            roomMade();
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
            if (handed) {
                servingEnds(*handed);
                largeDone(*handed);
            }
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

RequestThreads::RequestThreads(Poco::Net::TCPServerConnectionFactory::Ptr factory, Poco::ThreadPool& pool, Limits limits,
                               AccountOf accountOf)
    : state_(std::make_shared<State>(std::move(factory), limits, std::move(accountOf))), pool_(pool) {}

RequestThreads::~RequestThreads() { stop(); }

RequestThreads::Handoff RequestThreads::enqueue(const Poco::Net::StreamSocket& socket, bool large,
                                               std::optional<std::uint32_t> account) {
    State& s = *state_;
    Handed handed{socket};
    Handoff taken = Handoff::Taken;
    {
        std::unique_lock lock(s.mutex);
        for (;;) {
            if (s.stopped) return Handoff::Refused;
            if (!s.hasRoom()) {
                s.roomWanted = true;
                return Handoff::Full;
            }
            // One that waits needs its account for its turn, a large one for its share; one that
            // an idle thread takes at once does not yet. Learned without the lock, after which
            // all is looked at again.
            if (account || (!large && !s.idle.empty())) break;
            lock.unlock();
            account = s.learnAccount(socket);
            lock.lock();
        }
        handed.account = account.value_or(0);
        if (large) {
            const auto own = s.largeByAccount.find(handed.account);
            const std::size_t mine = own == s.largeByAccount.end() ? 0 : own->second.size();
            if (mine >= s.limits.maxLargePerAccount) return Handoff::Refused;
            if (s.large >= s.limits.maxLarge) {
                if (!s.endAnothersLarge(mine)) return Handoff::Refused;
                taken = Handoff::TookAnothersPlace;
            }
            const int watch = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
            if (watch < 0) return Handoff::Refused;
            handed.largeId = ++s.lastLargeId;
            s.largeByAccount[handed.account].push_back(LargeOne{handed.largeId, watch});
            ++s.large;
        }
        if (!s.idle.empty()) {
            IdleThread* thread = s.idle.back();
            s.idle.pop_back();
            s.servingStarts(handed, account);
            lock.unlock();
            thread->hand(std::move(handed));
            return taken;
        }
        s.push(std::move(handed));
        if (s.threads >= s.limits.maxThreads) return taken;  // the next thread that finishes takes it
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
    return taken;
}

bool RequestThreads::wantRoom() {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->hasRoom()) return true;
    state_->roomWanted = true;
    return false;
}

void RequestThreads::setRoomCallback(std::function<void()> onRoom) {
    std::lock_guard lock(state_->mutex);
    state_->onRoom = std::move(onRoom);
}

void RequestThreads::stop() {
    std::vector<Handed> dropped;
    std::vector<IdleThread*> idle;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        state_->onRoom = nullptr;
        for (auto& [account, queued] : state_->queue) {
            for (Handed& handed : queued) dropped.push_back(std::move(handed));
        }
        state_->queue.clear();
        state_->queuedCount = 0;
        idle.swap(state_->idle);
        for (const Handed& handed : dropped) state_->largeDone(handed);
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
