#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SSDPSocket/LanRequestThreads.h"
#include "SSDPSocket/oskoAdapter.h"

namespace osko {
class Worker;
}

// The LAN discovery: one oskoAdapter per Ethernet or Wi-Fi adapter of the PC and the PC's identity
// that they advertise. The service's main thread drives it: setInfo on every turn, initAdapter once
// at start-up, and on each discovery tick detectAllStateChange, sendSSDP and receiveSSDP. Command
// threads only ask whether it has adapters.
//
// The connections its listeners accept are served on threads it keeps (LanRequestThreads); stop()
// ends the listeners and waits for those threads, so the service's stop must call it before the
// request handler's object (the Worker) goes.
class oskoAdapterManager {
public:
    using RequestHandler = oskoAdapter::RequestHandler;

    // The process-wide manager, made on first use; never null.
    static oskoAdapterManager* getInstance();

    // A manager of its own (tests); the service uses getInstance().
    oskoAdapterManager() = default;
    virtual ~oskoAdapterManager();
    oskoAdapterManager(const oskoAdapterManager&) = delete;
    oskoAdapterManager& operator=(const oskoAdapterManager&) = delete;

    void setInfo(std::string deviceName, std::string deviceId, std::string openId, std::string storageFolder,
                 std::string account);
    // Builds the adapter list once; accepted connections go to worker->recvTcp.
    void initAdapter(osko::Worker* worker);
    // The same with any handler of accepted connections (an empty one closes them).
    void initAdapter(RequestHandler handler);
    void detectAllStateChange();
    // One advert per adapter that announces the PC (oskoAdapter::announces), with a pause after each.
    void sendSSDP();
    // Reads the phones' adverts on every adapter whose discovery socket is ours alone.
    void receiveSSDP();
    // Ends every listener, closes the sockets, forgets the adapters and waits for the request
    // threads. initAdapter may build the list again afterwards.
    void stop();

    bool hasAdapters() const { return adapterCount_.load() != 0; }
    std::size_t adapterCount() const { return adapterCount_.load(); }
    // The adapter at position i of the list, or null (tests and diagnostics, main thread only).
    oskoAdapter* adapterAt(std::size_t i);
    LanRequestThreads& requestThreads() { return requests_; }
    // The pause after each advert (100 ms).
    void setSendPause(std::chrono::milliseconds pause) { sendPause_ = pause; }
    // The waits between two tries of a listener's port another program holds, for the adapters
    // initAdapter makes from then on.
    void setBindRetry(PortWaits retry) { bindRetry_ = retry; }

private:
    struct Identity {
        std::string deviceName, deviceId, openId, storageFolder, account;
    };
    Identity identity() const;

    mutable std::mutex infoMutex_;
    Identity identity_;
    std::string deviceIdLast_;

    // Before the adapters, which hand it their connections: it goes after them.
    LanRequestThreads requests_;
    std::mutex adaptersMutex_;
    std::vector<std::unique_ptr<oskoAdapter>> adapters_;
    std::atomic<std::size_t> adapterCount_{0};
    std::chrono::milliseconds sendPause_{100};
    PortWaits bindRetry_;
};
