/*
 * Runs the local HTTP server on one thread and watches it from a second, which posts heartbeats to
 * it over HTTP as a client would and renews the run after repeated failures. Start waits out the
 * earlier run's thread, clears the stop event and launches the next run, while Stop only signals.
 * The end of a run and the object's destruction are both announced through stateChanged_, so each
 * wait on it checks its own flag.
 */
#include "MsgServer/MsgServer.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "MsgClient/MsgClient.h"
#include "MsgServer/AppServer.h"
#include "MsgServer/FramedMessage.h"
#include "MsgServer/ProbeWitness.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

MsgServer::MsgServer(osko::Worker* worker, MsgServerTimings timings)
    : appServer_(AppServer::create()), worker_(worker), timings_(timings) {
    appServer_->setContext(worker_);
    appServer_->setRequestTimeouts(timings.requestRead, timings.keepAliveIdle);
    appServer_->setBindRetry(timings.bindRetryFirst, timings.bindRetryLongest);
}

MsgServer::~MsgServer() {
    {
        std::lock_guard lock(stateMutex_);
        // Set under the mutex, so a pause that has just tested the flag cannot miss the
        // notification and sleep out its interval.
        released_.store(true);
    }
    stateChanged_.notify_all();
    // Joined before Stop: a restart still under way calls clearStop, which would wipe out the stop
    // request, and replaces serverThread_.
    if (supervisor_.joinable()) supervisor_.join();
    Stop();
    if (serverThread_.joinable()) serverThread_.join();
    appServer_.reset();
}

bool MsgServer::Start() {
    OSKO_LOG(2, " start http server thread ...");
    std::lock_guard startLock(startMutex_);
    if (released_.load()) return false;
    if (serverThread_.joinable()) {
        if (!waitForServerThread(timings_.previousRunTimeout)) {
            OSKO_LOG(2, " http server thread is still running, not started again");
            return false;
        }
        // The thread must be joined before serverThread_ is assigned again, as assigning over a
        // joinable std::thread terminates the process.
        serverThread_.join();
    }
    // Cleared only after the earlier run has ended; sooner, that run could miss its stop and serve
    // on.
    appServer_->clearStop();
    {
        std::lock_guard lock(stateMutex_);
        // Reset before the thread exists, or a run that ends at once could have its true
        // overwritten.
        serverThreadEnded_ = false;
    }
    try {
        serverThread_ = std::thread([this] { StartServer(); });
    } catch (const std::system_error& e) {
        OSKO_LOG(4, " http server thread not started: %s", e.what());
        std::lock_guard lock(stateMutex_);
        serverThreadEnded_ = true;
        return false;
    }
    return true;
}

void MsgServer::StartServer() {
    if (appServer_) appServer_->runApplication();
    OSKO_LOG(2, " http server thread exit ...");
    {
        std::lock_guard lock(stateMutex_);
        serverThreadEnded_ = true;
    }
    stateChanged_.notify_all();
}

bool MsgServer::Stop() {
    if (appServer_) {
        appServer_->requestStop();
        OSKO_LOG(2, " Stop the http server");
    }
    return true;
}

bool MsgServer::restart() {
    // The run ends with its requests in flight answered; the port stays this server's throughout.
    appServer_->requestStop(false);
    return Start();
}

bool MsgServer::waitForServerThread(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, timeout, [this] { return serverThreadEnded_; });
}

void MsgServer::startSupervisor() {
    if (supervisor_.joinable()) return;
    supervisor_ = std::thread([this] { checkServerAlive(); });
}

bool MsgServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(stateMutex_);
    // The flag decides, not the wake-up: a server thread ending notifies the same condition and
    // must not cut the interval short.
    return !stateChanged_.wait_for(lock, duration, [this] { return released_.load(); });
}

void MsgServer::checkServerAlive() {
    std::chrono::milliseconds wait = timings_.aliveInterval;
    int failures = 0;
    while (pause(wait)) {
        if (heartBeatProbe(probeUrl())) {
            OSKO_LOG(2, " check http server is alive");
            failures = 0;
            wait = timings_.aliveInterval;
            continue;
        }
        OSKO_LOG(2, " check http server failed");
        wait = timings_.retryInterval;
        // With the defaults the first two failures are each followed by a 5 s wait, and the third
        // in a row restarts the server.
        if (++failures < timings_.failuresBeforeRestart) continue;
        if (appServer_->waitingForPort()) {
            // The run already tries the port again and again; a restart would only start it over.
            OSKO_LOG(2, " the http server waits for its port, held by another program");
            failures = 0;
            continue;
        }
        OSKO_LOG(2, " Http is stop! Restart http service!");
        // The result can be ignored: after a failed restart the probes go on and lead to another
        // try.
        restart();
        failures = 0;
        wait = timings_.aliveInterval;
    }
}

bool MsgServer::heartBeatProbe(const std::string& url) {
    const nlohmann::json probe = {{"event", "heartBeat"}, {"args", nlohmann::json::array({0})}};
    std::string framed;
    // The JSON library sorts the keys, so the body is 32#{"args":[0],"event":"heartBeat"}.
    if (!frameHttpBody(probe.dump(), framed)) return false;
    const std::string token = appServer_->probes()->expect();
    MsgClient client;
    client.setUrl(url);
    client.setTimeout(timings_.probeTimeout);
    client.addHeader(ProbeWitness::kHeader, token);
    std::string reply;
    client.Send(framed, reply);
    // Only the reply body counts here, whatever Send returns.
    if (reply.empty()) return false;
    if (appServer_->probes()->wasReceived(token)) return true;
    OSKO_LOG(3, " check http server: the answer on %s did not come from this service", url.c_str());
    return false;
}

std::string MsgServer::probeUrl() const {
    const platform::Settings& settings = platform::current().settings;
    std::string host = settings.bindAddress;
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    else if (host == "::") host = "[::1]";
    else if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // The port really listened on comes first, since a setting of 0 leaves the choice to the
    // system.
    const std::uint16_t port = appServer_->port() != 0 ? appServer_->port() : settings.portCommand;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

// Each run calls the setup while holding AppServer's mutex, so it must not call Stop,
// listeningRuns or others that take that mutex.
void MsgServer::setDispatcherSetup(std::function<void(MsgHandler&)> setup) {
    appServer_->setDispatcherSetup(std::move(setup));
}

void MsgServer::setPortHolderLookup(
    std::function<std::optional<std::uint32_t>(const std::string&, std::uint16_t)> lookup) {
    // An empty lookup falls back to the platform's own.
    appServer_->setPortHolderLookup(std::move(lookup));
}

std::optional<std::uint16_t> MsgServer::waitUntilListening(std::chrono::milliseconds timeout) {
    return appServer_->waitUntilListening(timeout);
}

int MsgServer::listeningRuns() const { return appServer_->listeningRuns(); }

bool MsgServer::waitForFirstRun(std::chrono::milliseconds timeout, std::string& why) {
    return appServer_->waitForListeningOrEnd(timeout, why);
}
