#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Utils/SharedSingleton.h"
#include "platform/wifi_direct.h"

// A phone in the PC's Wi-Fi Direct group: the system's id of its device and its address.
struct WfdDeviceRecord {
    std::string deviceId;
    std::string ip;
};

// Status events of the group's advertisement, first in first out: {"eventType": text,
// "data": object}. Appended on platform threads, taken by the start's wait.
class WfdShareEventQueue {
public:
    // Events nobody takes (reports while no start waits) are kept up to this many; older ones go.
    static constexpr std::size_t kMaxEvents = 64;
    void push(nlohmann::json event);
    bool pop(nlohmann::json& event);
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<nlohmann::json> events_;
};

// The PC as owner of a Wi-Fi Direct group that a phone joins instead of the mobile hotspot. The
// group is advertised with the PC as autonomous group owner; once the advertisement runs, its
// network name and passphrase are known and the connect flows send them to the phone. A phone's
// connection request is accepted with group-owner negotiation, and its address is recorded under
// the device key the connect flow named before. A phone that leaves is reported to the PC suite.
//
// One object per process while the service runs: created on first use, released by the Worker's
// stop (which does not stop the group). Platform handlers hold only a weak reference to it.
//
// Starts and stops run one at a time: a stop that arrives while a start waits for the
// advertisement waits for that start, then stops what it opened. Every field is guarded, so the
// queries and the platform's handlers can run beside them on any thread.
class WfdShare : public std::enable_shared_from_this<WfdShare> {
public:
    static std::shared_ptr<WfdShare> getInstance() { return SharedSingleton<WfdShare>::get(); }
    static void releaseInstance() { SharedSingleton<WfdShare>::release(); }
    static bool hasInstance() { return SharedSingleton<WfdShare>::exists(); }
    ~WfdShare();

    // The timed steps; tests shorten them. Sleeps pass on the platform clock.
    struct Timings {
        int startWaitMs = 5000;                                 // for the advertisement to start
        std::chrono::milliseconds pollInterval{100};            // of the start's wait
        int openAttempts = 5;                                   // to open a requesting device
        std::chrono::milliseconds openRetryWait{1000};          // after an attempt without device
        std::chrono::milliseconds operationWait{120000};        // for a start or stop already running
    };
    void setTimings(const Timings& t);

    static constexpr int kGroupOwnerIntent = 15;
    static constexpr const char* kPublisherEventType = "WfdAdvertisementPublisherStatusCallBack";

    // ---- group ----
    // Publishes the group and waits until the advertisement has started.
    bool start();
    // Withdraws the group, the listener and the connected device and forgets every phone. False
    // when the group was not started or could not be stopped.
    bool stop();
    // The advertisement was last seen "Started".
    bool isStarted() const;
    bool waitForAdvertisementPublisherStarted(int timeoutMs);

    // ---- phones in the group ----
    int getWfdDeviceCount() const;
    // A copy of the record under key; false when there is none.
    bool getWfdDevice(const std::string& key, WfdDeviceRecord& out) const;
    // The record under key once it holds an address: the group's handlers store a phone that joins
    // on their own thread, some time after the phone says it joined. Looked at again after each
    // waitABit until bound has passed; false when it did not come or waitABit said stop.
    bool awaitWfdDevice(const std::string& key, std::chrono::milliseconds bound,
                        const std::function<bool()>& waitABit, WfdDeviceRecord& out) const;
    // The first key (in key order) whose record has this device id; empty when none.
    std::string findWfdKeyByDeviceId(const std::string& deviceId) const;
    bool putWfdDevice(const std::string& key, const WfdDeviceRecord& record);

    // ---- connect bookkeeping, per device key ----
    void setConnectType(const std::string& key, const std::string& type);
    void setConnectUniqueId(const std::string& key, const std::string& id);
    std::string getConnectType(const std::string& key) const;
    std::string getConnectUniqueId(const std::string& key) const;
    bool sendWfdDisconnectBuryPoint(const std::string& key);

    // ---- texts the connect flows use ----
    // The key under which the next accepted phone is recorded.
    void setDeviceKey(const std::string& key);
    std::string deviceKey() const;
    // The group's network name and passphrase, read when the advertisement started.
    std::string legacySsid() const;
    std::string legacyPassphrase() const;
    // The last advertisement state taken by a start's wait, or empty.
    std::string publisherState() const;

    // ---- platform handlers ----
    void WfdAdvertisementPublisherStatusCallBack(platform::IWfdAdvertisementPublisher& publisher,
                                                 platform::WfdPublisherStatus status, int raw);
    void WfdDeviceConnectionRequestCallBack(const platform::WfdConnectionRequest& request);
    std::shared_ptr<platform::IWfdDevice> negotiateWfdPairing(const platform::WfdConnectionRequest& info,
                                                              const platform::WfdConnectionParameters& parameters,
                                                              const std::string& id, const std::string& name);
    void WfdDeviceConnectionStatusChanged(platform::IWfdDevice& device, platform::WfdConnectionStatus status);

private:
    friend class SharedSingleton<WfdShare>;
    WfdShare() = default;

    Timings timings() const;
    void setPublisherState(const std::string& state);

    // One start or stop at a time: the turn is taken within operationWait or not at all.
    class OperationTurn;
    std::mutex operationMutex_;
    std::condition_variable operationDone_;
    bool operationRunning_ = false;

    // The platform objects and their registrations.
    mutable std::mutex objectsMutex_;
    std::shared_ptr<platform::IWfdAdvertisementPublisher> publisher_;
    platform::WfdEventToken statusChangedToken_ = 0;
    std::shared_ptr<platform::IWfdConnectionListener> listener_;
    platform::WfdEventToken connectionRequestedToken_ = 0;
    platform::WfdEventToken connectionStatusChangedToken_ = 0;
    std::shared_ptr<platform::IWfdDevice> connectedDevice_;

    WfdShareEventQueue publisherEvents_;

    mutable std::mutex fieldsMutex_;
    std::string legacySsid_;
    std::string legacyPassphrase_;
    std::string deviceKey_;
    std::string publisherState_;
    std::map<std::string, std::string> connectUniqueIds_;
    std::map<std::string, std::string> connectTypes_;
    Timings timings_;

    mutable std::mutex deviceMapMutex_;
    std::map<std::string, WfdDeviceRecord> wfdDeviceMap_;
};
