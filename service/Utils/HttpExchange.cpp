#include "Utils/HttpExchange.h"

#include <Poco/Exception.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "Utils/LogMacros.h"

namespace httpexchange {

struct CancelGroup::State {
    bool cancelled = false;  // guarded by the registry's lock
};

struct Exchange::Entry {
    std::chrono::steady_clock::time_point deadline;
    std::vector<std::shared_ptr<CancelGroup::State>> groups;
    int fd = -1;         // a duplicate of the socket's descriptor; -1 until there is a socket
    bool ended = false;  // deadline passed or cancelled: the socket is shut down
    bool done = false;   // the exchange is over: its deadline thread leaves
    std::condition_variable wake;
    std::thread deadlineThread;
};

namespace {

using Clock = std::chrono::steady_clock;

// Every exchange under way, for the cancels of their groups and the service's stop. Never
// destroyed: a thread may make an exchange while the process ends.
class Registry {
public:
    static Registry& instance() {
        static Registry* const r = new Registry();
        return *r;
    }

    std::mutex mutex;  // guards every entry, every group's flag and what follows
    std::set<Exchange::Entry*> entries;
    int stopping = 0;  // StopAll objects alive

    // Under the lock.
    static void end(Exchange::Entry& e) {
        if (e.ended) return;
        e.ended = true;
        if (e.fd >= 0) ::shutdown(e.fd, SHUT_RDWR);
    }
    bool cancelledLocked(const std::vector<std::shared_ptr<CancelGroup::State>>& groups) const {
        return stopping > 0 || std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g->cancelled; });
    }
};

// The groups of the calling thread's scopes, innermost last.
thread_local std::vector<std::shared_ptr<CancelGroup::State>> tScopes;

}  // namespace

CancelGroup::CancelGroup() : state_(std::make_shared<State>()) {}

CancelGroup::~CancelGroup() = default;

void CancelGroup::cancel() {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    state_->cancelled = true;
    for (Exchange::Entry* e : r.entries) {
        if (std::find(e->groups.begin(), e->groups.end(), state_) != e->groups.end()) Registry::end(*e);
    }
}

void CancelGroup::reset() {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    state_->cancelled = false;
}

bool CancelGroup::cancelled() const {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    return state_->cancelled;
}

Scope::Scope(const CancelGroup& group) { tScopes.push_back(group.state()); }

Scope::~Scope() { tScopes.pop_back(); }

StopAll::StopAll() {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    ++r.stopping;
    for (Exchange::Entry* e : r.entries) Registry::end(*e);
}

StopAll::~StopAll() {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    --r.stopping;
}

bool cancelledHere() {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    return r.cancelledLocked(tScopes);
}

Exchange::Exchange(std::chrono::milliseconds budget) : entry_(std::make_shared<Entry>()) {
    entry_->deadline = Clock::now() + std::max(budget, std::chrono::milliseconds(0));
    entry_->groups = tScopes;
    Registry& r = Registry::instance();
    {
        std::lock_guard lock(r.mutex);
        if (r.cancelledLocked(entry_->groups)) entry_->ended = true;
        r.entries.insert(entry_.get());
    }
    try {
        entry_->deadlineThread = std::thread([e = entry_] {
            Registry& reg = Registry::instance();
            std::unique_lock lock(reg.mutex);
            e->wake.wait_until(lock, e->deadline, [&e] { return e->done; });
            if (!e->done) Registry::end(*e);
        });
    } catch (const std::system_error& err) {
        // Each read and write still waits at most its own time-out.
        OSKO_LOG(3, "no deadline for an HTTP exchange: %s", err.what());
    }
}

Exchange::~Exchange() {
    Registry& r = Registry::instance();
    {
        std::lock_guard lock(r.mutex);
        entry_->done = true;
        r.entries.erase(entry_.get());
    }
    entry_->wake.notify_all();
    if (entry_->deadlineThread.joinable()) entry_->deadlineThread.join();
    std::lock_guard lock(r.mutex);
    if (entry_->fd >= 0) ::close(entry_->fd);
    entry_->fd = -1;
}

bool Exchange::ended() const {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    return entry_->ended || Clock::now() >= entry_->deadline;
}

std::chrono::milliseconds Exchange::left() const {
    if (ended()) return std::chrono::milliseconds(0);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(entry_->deadline - Clock::now()));
}

void Exchange::watch(int fd) {
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    if (entry_->fd >= 0) ::close(entry_->fd);
    entry_->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (entry_->ended && entry_->fd >= 0) ::shutdown(entry_->fd, SHUT_RDWR);
}

std::unique_ptr<Poco::Net::HTTPClientSession> Exchange::openSession(const std::string& host, std::uint16_t port,
                                                                   Poco::Net::Context::Ptr tls,
                                                                   std::chrono::milliseconds ioTimeout) {
    if (ended()) throw Poco::TimeoutException("the exchange ended before it began");
    // The name is resolved first (bounded by the resolver's own time-outs); the socket exists, and
    // is watched, before the connect begins.
    const Poco::Net::SocketAddress address(host, port);
    Poco::Net::StreamSocket socket(address.family());
    watch(socket.impl()->sockfd());
    const auto wait = [this, ioTimeout] {
        const auto ms = std::max<std::int64_t>(1, std::min(ioTimeout, left()).count());
        return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms) * 1000);
    };
    socket.connect(address, wait());
    if (ended()) throw Poco::TimeoutException("the exchange ran out of time while connecting");
    const Poco::Timespan io(static_cast<Poco::Timespan::TimeDiff>(std::max<std::int64_t>(1, ioTimeout.count())) * 1000);
    socket.setReceiveTimeout(io);
    socket.setSendTimeout(io);
    socket.setNoDelay(true);
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (tls) {
        // The handshake checks the certificate and the host name against the context. The session
        // speaks HTTP over the TLS socket as over any other (the library's TLS session would want
        // to make its connection itself).
        const Poco::Net::SecureStreamSocket secure = Poco::Net::SecureStreamSocket::attach(socket, host, tls);
        if (ended()) throw Poco::TimeoutException("the exchange ran out of time in the TLS handshake");
        session = std::make_unique<Poco::Net::HTTPClientSession>(secure);
    } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>(socket);
    }
    // The session has its connection already: it never makes one of its own.
    session->setKeepAlive(true);
    session->setTimeout(io);
    return session;
}

}  // namespace httpexchange
