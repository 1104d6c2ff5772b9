#include "MsgServer/AppServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include "MsgHandler/MsgHandler.h"
#include "MsgServer/MyRequestHandlerFactory.h"
#include "MsgServer/ProbeWitness.h"
#include "MsgServer/RequestDeadline.h"
#include "MsgServer/RequestGate.h"
#include "SocketBase/HeldPort.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/local_peer.h"
#include "platform/passed_sockets.h"

namespace {

constexpr int kMaxThreads = 10;
// Connections the kernel holds until they are accepted: a burst of clients waits there rather
// than having its connects refused and tried again a second later (the kernel caps it at its
// somaxconn).
constexpr int kBacklog = 4096;
constexpr int kPoolMinThreads = 2;
constexpr int kPoolMaxThreads = 4 * kMaxThreads;
constexpr int kPoolIdleSeconds = 60;
constexpr std::chrono::milliseconds kStopPoll{1000};
constexpr std::chrono::seconds kPoolDrain{30};

// Poco's application base replaces the process's handlers of fatal signals with its own, which
// would hide crashes from the crash reporter and the sanitizers. They are put back after it.
class FatalSignalHandlers {
public:
    FatalSignalHandlers() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) saved_[i] = ::sigaction(kSignals[i], nullptr, &actions_[i]) == 0;
    }
    void restore() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            if (saved_[i]) ::sigaction(kSignals[i], &actions_[i], nullptr);
        }
    }

private:
    static constexpr std::array<int, 5> kSignals{SIGILL, SIGBUS, SIGSEGV, SIGSYS, SIGFPE};
    std::array<struct sigaction, 5> actions_{};
    std::array<bool, 5> saved_{};
};

// A listening socket this process was given (by the service manager) rather than bound itself.
class PassedServerSocketImpl final : public Poco::Net::ServerSocketImpl {
public:
    explicit PassedServerSocketImpl(int fd) { reset(fd); }
};

class PassedServerSocket final : public Poco::Net::ServerSocket {
public:
    explicit PassedServerSocket(int fd) : ServerSocket(new PassedServerSocketImpl(fd), true) {}
};

}  // namespace

std::unique_ptr<AppServer> AppServer::create() {
    FatalSignalHandlers handlers;
    std::unique_ptr<AppServer> server(new AppServer());
    handlers.restore();
    return server;
}

AppServer::AppServer()
    : probes_(std::make_shared<ProbeWitness>()), pool_(kPoolMinThreads, kPoolMaxThreads, kPoolIdleSeconds) {}

AppServer::~AppServer() {
    released_ = true;
    // Let handlers of the last run finish before their threads go.
    const auto deadline = std::chrono::steady_clock::now() + kPoolDrain;
    while (pool_.used() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pool_.used() > 0) OSKO_LOG(3, "http request threads still busy at shutdown");
}

void AppServer::setContext(osko::Worker* worker) { worker_.store(worker); }

void AppServer::setRequestTimeouts(std::chrono::milliseconds requestRead, std::chrono::milliseconds keepAliveIdle) {
    std::lock_guard lock(mutex_);
    requestRead_ = requestRead;
    keepAliveIdle_ = keepAliveIdle;
}

void AppServer::setBindRetry(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    std::lock_guard lock(mutex_);
    bindRetryFirst_ = first;
    bindRetryLongest_ = longest;
}

void AppServer::setDispatcherSetup(std::function<void(MsgHandler&)> setup) {
    std::lock_guard lock(mutex_);
    dispatcherSetup_ = std::move(setup);
}

void AppServer::setPortHolderLookup(PortHolderLookup lookup) {
    std::lock_guard lock(mutex_);
    portHolderLookup_ = std::move(lookup);
}

int AppServer::runApplication() { return run(); }

void AppServer::requestStop(bool releasePort) {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        releasePort_ = releasePort_ || releasePort;
    }
    changed_.notify_all();
}

void AppServer::clearStop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
    releasePort_ = false;
    runEnded_ = false;
    runFailure_.clear();
}

void AppServer::setRunEnded(const std::string& failure) {
    {
        std::lock_guard lock(mutex_);
        runEnded_ = true;
        runFailure_ = failure;
    }
    changed_.notify_all();
}

bool AppServer::waitForListeningOrEnd(std::chrono::milliseconds timeout, std::string& why) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return listening_ || runEnded_ || waitingForPort_; });
    if (waitingForPort_) why = "the port is held by another program; the server takes it once it is free";
    if (listening_ || !runEnded_) return true;
    why = runFailure_.empty() ? std::string("the server stopped before it listened") : runFailure_;
    return false;
}

std::optional<std::uint16_t> AppServer::waitUntilListening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return listening_; })) return std::nullopt;
    return port_.load();
}

int AppServer::listeningRuns() const {
    std::lock_guard lock(mutex_);
    return listeningRuns_;
}

bool AppServer::waitingForPort() const {
    std::lock_guard lock(mutex_);
    return waitingForPort_;
}

bool AppServer::bindListener(const std::string& address, std::uint16_t port) {
    PortHolderLookup holder;
    HeldPort held = [this, &holder] {
        std::lock_guard lock(mutex_);
        holder = portHolderLookup_ ? portHolderLookup_ : PortHolderLookup(platform::localTcpListenerOwner);
        return HeldPort(bindRetryFirst_, bindRetryLongest_);
    }();
    const Poco::Net::SocketAddress where(address, port);
    // Under the service manager the port is its socket unit's, held between the service's runs:
    // no other program can take it while the service restarts, crashes or is upgraded.
    // Only a listener on exactly the configured address and port is served; every other socket
    // passed is closed (one on every address would also take the LAN's clients).
    std::vector<std::string> closed;
    const int fd = platform::claimPassedListener(where.host().toString(), port, closed);
    for (const std::string& what : closed) {
        OSKO_LOG(4, "the service manager passed %s, not the command port %s: closed", what.c_str(),
                 where.toString().c_str());
    }
    if (fd >= 0) {
        listener_ = std::make_unique<PassedServerSocket>(fd);
        passedListener_ = true;
        OSKO_LOG(2, " the command port %s is held by the service manager (its socket unit) between runs",
                 where.toString().c_str());
        return true;
    }
    // From the first refusal until the port is this run's (or the run stops), the run waits for
    // its port: also while it tries the port again and asks who holds it, which on a busy machine
    // takes a while. The supervisor reads this and would otherwise restart a run that only waits.
    struct Waiting {
        AppServer& server;
        ~Waiting() {
            std::lock_guard lock(server.mutex_);
            server.waitingForPort_ = false;
        }
    } waiting{*this};
    for (;;) {
        try {
            auto socket = std::make_unique<Poco::Net::ServerSocket>();
            // Address reuse lets the first bind succeed while connections of an earlier service
            // linger; port sharing stays off, so a second server on the same port fails instead of
            // splitting the clients.
            socket->bind(where, true, false);
            socket->listen(kBacklog);
            listener_ = std::move(socket);
            break;
        } catch (const Poco::Exception& e) {
            if (e.code() != EADDRINUSE) throw;
        }
        // Ending the run would only bring a restart, and another, while the program stays: the
        // run waits for the port instead (told at once: the question below may take a while),
        // and says who holds it.
        {
            std::lock_guard lock(mutex_);
            waitingForPort_ = true;
        }
        changed_.notify_all();
        const std::string who = HeldPort::describe(holder(where.host().toString(), port));
        const std::chrono::milliseconds wait = held.nextWait();
        // Once the waits stop growing the line repeats as it stands, which the log counts rather
        // than writes.
        OSKO_LOG(4, "the command port %s is held by %s: the command API cannot listen; trying again in %lld ms",
                 where.toString().c_str(), who.c_str(), static_cast<long long>(wait.count()));
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, wait, [this] { return stopRequested_; })) return false;
    }
    return true;
}

void AppServer::setListening(bool listening, std::uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        listening_ = listening;
        if (listening) {
            port_.store(port);
            ++listeningRuns_;
        }
    }
    changed_.notify_all();
}

int AppServer::main(const std::vector<std::string>& /*args*/) {
    try {
        const platform::Settings& settings = platform::current().settings;
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setServerName("oskoHttpServer");
        params->setKeepAlive(true);
        params->setMaxKeepAliveRequests(0);
        RequestPolicy policy;
        policy.allowedOrigins = settings.allowedOrigins;
        policy.probes = probes_;
        {
            std::lock_guard lock(mutex_);
            policy.requestRead = requestRead_;
            policy.keepAliveIdle = keepAliveIdle_;
        }
        // Each single read and write is bounded too, and a kept-alive connection idles briefly.
        params->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(policy.requestRead).count()));
        params->setKeepAliveTimeout(
            Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(policy.keepAliveIdle).count()));
        // Every connection the server holds is a descriptor: its queue and its waiting
        // connections stay within the process's limit.
        const RequestGate::Budget budget = RequestGate::currentBudget();
        params->setMaxQueued(static_cast<int>(budget.maxQueued));
        params->setMaxThreads(kMaxThreads);

        // After a released port, the port of the first run again (this matters when the setting is 0).
        const std::uint16_t port = port_.load() != 0 ? port_.load() : settings.portCommand;
        if (!listener_ && !bindListener(settings.bindAddress, port)) {
            setRunEnded("stopped while the port was held by another program");
            return kExitOk;
        }
        const Poco::Net::ServerSocket& socket = *listener_;

        auto dispatcher = std::make_unique<MsgHandler>();
        dispatcher->setWorker(worker_.load());
        {
            std::lock_guard lock(mutex_);
            if (dispatcherSetup_) dispatcherSetup_(*dispatcher);
        }
        const auto deadline = RequestDeadline::create(policy.requestRead);
        RequestGate::Limits limits;
        limits.requestRead = policy.requestRead;
        limits.maxWaiting = budget.maxWaiting;
        limits.maxWaitingPerAccount = budget.maxWaitingPerAccount;
        auto* handlers = new MyRequestHandlerFactory(std::move(dispatcher), std::move(policy));
        const Poco::Net::HTTPRequestHandlerFactory::Ptr factory(handlers);

        RequestGate server(socket, deadline->connectionFactory(params, factory), pool_, params, limits);
        server.start();
        setListening(true, socket.address().port());
        OSKO_LOG(2, " http server listening on %s", socket.address().toString().c_str());
        {
            std::unique_lock lock(mutex_);
            while (!stopRequested_) changed_.wait_for(lock, kStopPoll);
        }
        setListening(false, 0);
        // Requests being handled are finished and answered first (this waits for them); queued
        // connections are dropped.
        server.stop();
        handlers->notifyServerStopped(&server, false);
        bool release = false;
        {
            std::lock_guard lock(mutex_);
            release = releasePort_;
        }
        // The service manager's socket stays: it holds the port anyway, and the next run (a Start
        // after Stop) could not bind it again.
        if (release && !passedListener_) listener_.reset();
    } catch (const Poco::Exception& e) {
        setListening(false, 0);
        OSKO_LOG(2, "HttpServer exception:%s", e.displayText().c_str());
        setRunEnded(e.displayText());
        return kExitException;
    } catch (const std::exception& e) {
        setListening(false, 0);
        OSKO_LOG(2, "HttpServer exception:%s", e.what());
        setRunEnded(e.what());
        return kExitException;
    }
    setRunEnded("");
    return kExitOk;
}
