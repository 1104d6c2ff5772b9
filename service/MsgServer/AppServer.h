#pragma once

#include <Poco/ThreadPool.h>
#include <Poco/Util/ServerApplication.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MsgHandler;
class ProbeWitness;
namespace Poco::Net {
class ServerSocket;
}
namespace osko {
class Worker;
}

// The HTTP server of the local command API as a server application: each run (initialize, main,
// uninitialize) serves requests with a fresh dispatcher until its stop event is set, then stops.
// The listening socket is bound once, by the first run, and kept for the later runs until a stop
// that releases it (the service's stop) or this object's end: a restart renews the request side
// only, and no other program can take the port in between. A port another program holds when the
// socket is to be bound is reported and tried again, at growing intervals, until it is free or
// the run is stopped. A listening socket the service manager passed the process for the port
// (its socket unit) is taken instead of binding, and kept to the end. Only one instance may exist
// at a time in a process.
class AppServer final : public Poco::Util::ServerApplication {
public:
    static constexpr int kExitOk = 0;
    static constexpr int kExitException = 74;

    // Creates the server; the process's fatal-signal handlers stay as they were.
    static std::unique_ptr<AppServer> create();
    ~AppServer() override;

    virtual void setContext(osko::Worker* worker);
    // How long a client has to send its whole request, and a kept-alive connection its next one.
    void setRequestTimeouts(std::chrono::milliseconds requestRead, std::chrono::milliseconds keepAliveIdle);
    // The first and the longest wait between two tries to bind a port another program holds.
    void setBindRetry(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // Applied to every new dispatcher before it takes requests (extra handlers for tests).
    void setDispatcherSetup(std::function<void(MsgHandler&)> setup);
    // Who holds a port another program holds: its account, as platform::localTcpListenerOwner
    // tells it (tests stand in for the question).
    using PortHolderLookup =
        std::function<std::optional<std::uint32_t>(const std::string& address, std::uint16_t port)>;
    void setPortHolderLookup(PortHolderLookup lookup);

    // One run of the application; returns main's result.
    int runApplication();
    // Sets the stop event: the current (or next) run stops serving and returns. With releasePort
    // the listening socket is closed as well; without, the next run serves on it.
    void requestStop(bool releasePort = true);
    // Clears the stop event before a new run.
    void clearStop();

    // The port the server last listened on; 0 before the first successful bind.
    std::uint16_t port() const { return port_.load(); }
    // Waits until a run listens; its port, or nullopt on time-out.
    std::optional<std::uint16_t> waitUntilListening(std::chrono::milliseconds timeout);
    // Runs that reached the listening state so far.
    int listeningRuns() const;
    // The current run waits for a port another program holds.
    bool waitingForPort() const;
    // Where the request handlers record the supervisor's probe tokens.
    const std::shared_ptr<ProbeWitness>& probes() const { return probes_; }
    // Waits until the current run listens (true) or has ended without listening (false, with the
    // reason in why: the address could not be bound, ...). True when neither happens in time.
    // A run that waits for a port another program holds counts as coming to listen (true, with
    // the reason in why).
    bool waitForListeningOrEnd(std::chrono::milliseconds timeout, std::string& why);

protected:
    int main(const std::vector<std::string>& args) override;

private:
    AppServer();
    void setListening(bool listening, std::uint16_t port);
    // Binds the listening socket, waiting out another program on the port; false when stopped first.
    bool bindListener(const std::string& address, std::uint16_t port);
    // The current run returns; failure says why when it never listened.
    void setRunEnded(const std::string& failure);

    std::atomic<osko::Worker*> worker_{nullptr};
    bool released_ = false;
    std::atomic<std::uint16_t> port_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopRequested_ = false;
    bool releasePort_ = false;  // the stop requested closes the listening socket too
    bool waitingForPort_ = false;
    bool listening_ = false;
    bool runEnded_ = false;   // the current run has returned
    std::string runFailure_;  // why it returned without listening
    int listeningRuns_ = 0;
    std::function<void(MsgHandler&)> dispatcherSetup_;
    PortHolderLookup portHolderLookup_;
    std::chrono::milliseconds requestRead_{5000};
    std::chrono::milliseconds keepAliveIdle_{2000};
    std::chrono::milliseconds bindRetryFirst_{1000};
    std::chrono::milliseconds bindRetryLongest_{3000};
    const std::shared_ptr<ProbeWitness> probes_;
    // Used by the server thread only, and by the destructor after it.
    std::unique_ptr<Poco::Net::ServerSocket> listener_;
    bool passedListener_ = false;  // listener_ is the service manager's socket, kept to the end

    // Request threads of every run. Handlers of a stopped run may still be finishing while the
    // next run serves, so the pool has room for more than one run's 10 threads.
    Poco::ThreadPool pool_;
};
