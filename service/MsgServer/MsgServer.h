#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class AppServer;
class MsgHandler;
namespace osko {
class Worker;
}

class IMsgServer {
public:
    virtual ~IMsgServer() = default;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual void checkServerAlive() = 0;
};

// Timings of the command server's supervisor; tests scale them down.
struct MsgServerTimings {
    std::chrono::milliseconds aliveInterval{120000};  // between probes while the server answers
    std::chrono::milliseconds retryInterval{5000};    // after a failed probe
    std::chrono::milliseconds probeTimeout{5000};     // one probe's exchange
    int failuresBeforeRestart = 3;
    std::chrono::milliseconds previousRunTimeout{60000};  // Start's wait for the previous run to end
    std::chrono::milliseconds requestRead{5000};          // a client's time to send its whole request
    std::chrono::milliseconds keepAliveIdle{2000};        // a kept-alive connection's time to its next one
    std::chrono::milliseconds bindRetryFirst{1000};       // first wait for a port another program holds
    std::chrono::milliseconds bindRetryLongest{3000};     // the longest wait between two tries
};

// The local command API server the service owns for its whole life: runs the HTTP server
// (AppServer) on a thread of its own and supervises it, renewing its request side when it stops
// answering. The listening socket stays open throughout: only Stop (the service's stop) closes it.
class MsgServer final : public IMsgServer {
public:
    explicit MsgServer(osko::Worker* worker, MsgServerTimings timings = {});
    // Stops the supervisor and the server and waits for both threads.
    ~MsgServer() override;
    MsgServer(const MsgServer&) = delete;
    MsgServer& operator=(const MsgServer&) = delete;

    // Starts a server run on a new thread after the previous run's thread has ended. False when
    // the previous run does not end within the timings' limit or the thread cannot be made.
    bool Start() override;
    // Sets the server's stop event, the listening socket to be closed with the run; does not wait
    // for the run to end. Always true.
    bool Stop() override;
    // Ends the current run and starts the next on the same listening socket: new request threads
    // and a new dispatcher, and no moment in which the port is free. False as Start.
    bool restart();
    // The supervisor loop: probes the server and restarts it (restart) after repeated failures,
    // unless it is waiting for a port another program holds. Returns only when the object is
    // being destroyed.
    void checkServerAlive() override;
    // Runs checkServerAlive on a thread owned (and joined) by this object.
    void startSupervisor();
    // The supervisor was started (it runs until the object goes).
    bool supervising() const { return supervisor_.joinable(); }

    // One probe: a framed "heartBeat" posted to url, as the PC clients send it, with a fresh token
    // (ProbeWitness); alive when a reply body comes back and this object's server received the
    // token. Another program answering on the port is never taken for the server.
    bool heartBeatProbe(const std::string& url);

    // Applied to every new dispatcher before it serves (extra handlers for tests). Before Start.
    void setDispatcherSetup(std::function<void(MsgHandler&)> setup);
    // Asks who holds a port another program holds (tests stand in for the question). Before Start.
    void setPortHolderLookup(std::function<std::optional<std::uint32_t>(const std::string&, std::uint16_t)> lookup);
    // Waits until a run listens; the port, or nullopt on time-out.
    std::optional<std::uint16_t> waitUntilListening(std::chrono::milliseconds timeout);
    // After Start: whether its run came to listen (true, also when it has not yet after timeout),
    // or ended without (false, with the reason in why, such as a port another program holds).
    bool waitForFirstRun(std::chrono::milliseconds timeout, std::string& why);
    // Server runs that reached the listening state so far.
    int listeningRuns() const;
    // Waits for the current run's thread to end; false on time-out.
    bool waitForServerThread(std::chrono::milliseconds timeout);

private:
    void StartServer();
    std::string probeUrl() const;
    // Sleeps unless the object is being destroyed; false when it is.
    bool pause(std::chrono::milliseconds duration);

    std::thread serverThread_;
    std::unique_ptr<AppServer> appServer_;
    osko::Worker* worker_;
    std::atomic<bool> released_{false};
    const MsgServerTimings timings_;

    std::mutex startMutex_;  // serialises Start between the start-up and the supervisor
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    bool serverThreadEnded_ = true;

    std::thread supervisor_;
};
