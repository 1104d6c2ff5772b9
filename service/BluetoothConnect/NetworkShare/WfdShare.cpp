/*
 * Runs the PC's Wi-Fi Direct group: it publishes the group, accepts phones that ask to join,
 * records their addresses and reports those that leave. A start registers its handlers, publishes,
 * then polls an event queue that the status handler fills from the platform's side; the state
 * taken from that queue is what later decides whether a stop has anything to do. Connection
 * requests go through pairing to an entry in the device map, under the key set beforehand, and a
 * disconnect removes that entry. Separate mutexes guard the operation turn, platform objects,
 * texts and device map, and the code takes them one at a time, never nested.
 */
#include "BluetoothConnect/NetworkShare/WfdShare.h"

#include <optional>
#include <utility>
#include <vector>

#include "Constants.h"
#include "NetworkInteraction.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

// The lines about the device map carry the module prefix with a blank instead of the colon, and
// end with a tab.
#define WFD_MAP_LOG(format, ...)                                                                               \
    ::osko::Utils::writeLog(2, "[ConntctionModule][%s:%d][%.*s] " format "\t",                                \
                            ::osko::logsupport::fileBaseName(__FILE__), __LINE__,                              \
                            static_cast<int>(::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).size()),   \
                            ::osko::logsupport::qualifiedName(__PRETTY_FUNCTION__).data(), __VA_ARGS__)

using platform::CallResult;
using platform::IWfdAdvertisementPublisher;
using platform::IWfdConnectionListener;
using platform::IWfdDevice;
using platform::WfdConnectionParameters;
using platform::WfdConnectionRequest;
using platform::WfdConnectionStatus;
using platform::WfdEventToken;
using platform::WfdPublisherStatus;

namespace {

// A zero or negative duration returns at once without touching the clock, so timings set to 0 make
// the polls and retries run without pause.
void sleepFor(std::chrono::milliseconds d) {
    if (d.count() > 0) platform::current().clock.sleepFor(d);
}

}  // namespace

// ---- the event queue ----

void WfdShareEventQueue::push(nlohmann::json event) {
    std::lock_guard lock(mutex_);
    // Dropping the oldest first keeps the newest reports: with 64 events queued, the 65th pushes
    // out the first and the size stays 64.
    if (events_.size() >= kMaxEvents) events_.pop_front();
    events_.push_back(std::move(event));
}

bool WfdShareEventQueue::pop(nlohmann::json& event) {
    std::lock_guard lock(mutex_);
    // On an empty queue event is left as it was, and the caller decides whether to wait; this
    // never blocks beyond the mutex.
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

bool WfdShareEventQueue::empty() const {
    std::lock_guard lock(mutex_);
    return events_.empty();
}

// ---- one operation at a time ----

class WfdShare::OperationTurn {
public:
    OperationTurn(WfdShare& share, std::chrono::milliseconds wait) : share_(share) {
        std::unique_lock lock(share_.operationMutex_);
        // wait_for gives back the predicate's last value, so a time-out with the other operation
        // still running leaves taken_ false. The flag, not the mutex, marks the turn: the mutex is
        // free again once the constructor ends, while the turn lasts as long as the object.
        taken_ = share_.operationDone_.wait_for(lock, wait, [this] { return !share_.operationRunning_; });
        if (taken_) share_.operationRunning_ = true;
    }
    ~OperationTurn() {
        // A turn that was not obtained must not clear the flag, since it belongs to the operation
        // that is still running.
        if (!taken_) return;
        {
            std::lock_guard lock(share_.operationMutex_);
            share_.operationRunning_ = false;
        }
        // Waking one waiter is enough, as only one can take the turn. It is done after the mutex
        // is released, so the woken thread does not run straight into a held lock.
        share_.operationDone_.notify_one();
    }
    OperationTurn(const OperationTurn&) = delete;
    OperationTurn& operator=(const OperationTurn&) = delete;
    bool taken() const { return taken_; }

private:
    WfdShare& share_;
    bool taken_ = false;
};

// Releasing the object leaves the group as it is: the platform objects go without being stopped,
// and their handlers, which hold only a weak reference, find nothing to call.
WfdShare::~WfdShare() = default;

void WfdShare::setTimings(const Timings& t) {
    // Readers take a copy, so a change does not alter a step that is already under way; it applies
    // from the next time the timings are read.
    std::lock_guard lock(fieldsMutex_);
    timings_ = t;
}

WfdShare::Timings WfdShare::timings() const {
    std::lock_guard lock(fieldsMutex_);
    return timings_;
}

// ---- texts ----

void WfdShare::setDeviceKey(const std::string& key) {
    std::lock_guard lock(fieldsMutex_);
    deviceKey_ = key;
}

std::string WfdShare::deviceKey() const {
    std::lock_guard lock(fieldsMutex_);
    return deviceKey_;
}

std::string WfdShare::legacySsid() const {
    std::lock_guard lock(fieldsMutex_);
    return legacySsid_;
}

std::string WfdShare::legacyPassphrase() const {
    std::lock_guard lock(fieldsMutex_);
    return legacyPassphrase_;
}

std::string WfdShare::publisherState() const {
    std::lock_guard lock(fieldsMutex_);
    return publisherState_;
}

void WfdShare::setPublisherState(const std::string& state) {
    std::lock_guard lock(fieldsMutex_);
    publisherState_ = state;
}

// Reads the recorded state, which changes only when a start's wait takes an event or a stop clears
// it. A status report still in the queue does not show here yet.
bool WfdShare::isStarted() const { return publisherState() == "Started"; }

// ---- connect bookkeeping ----

void WfdShare::setConnectType(const std::string& key, const std::string& type) {
    std::lock_guard lock(fieldsMutex_);
    connectTypes_[key] = type;
}

void WfdShare::setConnectUniqueId(const std::string& key, const std::string& id) {
    std::lock_guard lock(fieldsMutex_);
    connectUniqueIds_[key] = id;
}

std::string WfdShare::getConnectType(const std::string& key) const {
    std::lock_guard lock(fieldsMutex_);
    // Looked up with find rather than the index operator, which would add an empty entry for an
    // unknown key and cannot be used in a const method.
    const auto it = connectTypes_.find(key);
    return it == connectTypes_.end() ? std::string() : it->second;
}

std::string WfdShare::getConnectUniqueId(const std::string& key) const {
    std::lock_guard lock(fieldsMutex_);
    const auto it = connectUniqueIds_.find(key);
    return it == connectUniqueIds_.end() ? std::string() : it->second;
}

bool WfdShare::sendWfdDisconnectBuryPoint(const std::string& key) {
    // Only the exact text "BLE" gives 1; any other type, and a key for which none was recorded,
    // gives 2.
    const int connectType = getConnectType(key) == "BLE" ? 1 : 2;
    const nlohmann::json params = {
        {"connect_status", 2}, {"connect_type", connectType}, {"connect_unique_id", getConnectUniqueId(key)}};
    // The report is an array holding one event object. For a key recorded as "BLE" with id "x",
    // params is {"connect_status":2,"connect_type":1,"connect_unique_id":"x"}.
    const nlohmann::json event = nlohmann::json::array(
        {{{"eventId", BuryPointIds::WIFI_DIRECT_DISCONNECTED}, {"params", params}, {"type", 1}}});
    // A unique id that is not UTF-8 goes with its bad bytes as U+FFFD rather than not at all.
    const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    OSKO_LOG(2, "WfdDisconnect sendBuryPoint, buryPointStr is: %s", text.c_str());
    if (!osko::NetworkInteraction::sendBuryPoint(text)) return false;
    OSKO_LOG(2, "sendBuryPoint success");
    return true;
}

// ---- the device map ----

int WfdShare::getWfdDeviceCount() const {
    std::lock_guard lock(deviceMapMutex_);
    return static_cast<int>(wfdDeviceMap_.size());
}

bool WfdShare::getWfdDevice(const std::string& key, WfdDeviceRecord& out) const {
    std::lock_guard lock(deviceMapMutex_);
    const auto it = wfdDeviceMap_.find(key);
    if (it == wfdDeviceMap_.end()) return false;
    // Copied out under the lock, so the caller's record stays valid when a handler changes or
    // erases the entry afterwards.
    out = it->second;
    return true;
}

bool WfdShare::awaitWfdDevice(const std::string& key, std::chrono::milliseconds bound,
                              const std::function<bool()>& waitABit, WfdDeviceRecord& out) const {
    const std::int64_t deadline = platform::steadyNowMs() + bound.count();
    for (;;) {
        // The look comes before the deadline test, so a bound of 0 still gets one look, and a
        // record that arrives during the last waitABit is found. The map is not locked while
        // waitABit runs, which lets the handlers store the phone. After a false, out may still
        // hold a record without an address.
        if (getWfdDevice(key, out) && !out.ip.empty()) return true;
        if (platform::steadyNowMs() >= deadline || !waitABit()) return false;
    }
}

std::string WfdShare::findWfdKeyByDeviceId(const std::string& deviceId) const {
    std::lock_guard lock(deviceMapMutex_);
    for (const auto& [key, record] : wfdDeviceMap_) {
        if (record.deviceId == deviceId) return key;
    }
    // An empty result is ambiguous for a caller, because a phone can also be recorded under the
    // empty key.
    return {};
}

bool WfdShare::putWfdDevice(const std::string& key, const WfdDeviceRecord& record) {
    std::lock_guard lock(deviceMapMutex_);
    // Replaces an existing record under the key without notice; the result is true in either case.
    wfdDeviceMap_[key] = record;
    return true;
}

// ---- start ----

bool WfdShare::start() {
    const Timings t = timings();
    // Held until start returns, the wait for the advertisement included, so a stop cannot take the
    // objects apart halfway through.
    const OperationTurn turn(*this, t.operationWait);
    if (!turn.taken()) {
        OSKO_LOG(2, "another wifi direct operation is still running, wifi direct is not started");
        return false;
    }
    OSKO_LOG(2, "start wifi direct ...");
    OSKO_LOG(2, "Statistical test4");

    auto& wifiDirect = platform::current().wifiDirect;
    const std::weak_ptr<WfdShare> self = weak_from_this();

    std::shared_ptr<IWfdAdvertisementPublisher> publisher;
    // From here r carries the first error: each later step runs only while r is good, and the
    // single check at the end logs whichever step failed.
    CallResult r = wifiDirect.createAdvertisementPublisher(publisher);
    if (r) r = publisher->setAutonomousGroupOwnerEnabled(true);
    if (r) {
        // A previous publisher goes without a stop: callers start only a stopped group.
        std::lock_guard lock(objectsMutex_);
        publisher_ = publisher;
        // Reset together with the new publisher, so that a token of the previous one is never
        // paired with it if the registration below fails.
        statusChangedToken_ = 0;
    }
    if (r) {
        // The handler is kept by the publisher, so a strong reference to the publisher inside it
        // would form a cycle and keep both alive.
        const std::weak_ptr<IWfdAdvertisementPublisher> weakPublisher = publisher;
        WfdEventToken token = 0;
        // Registered before the publisher is started; otherwise the "Started" report could come
        // before anyone listens, and the wait below would run to its time-out.
        r = publisher->addStatusChanged(
            [self, weakPublisher](WfdPublisherStatus status, int raw) {
                auto share = self.lock();
                auto p = weakPublisher.lock();
                if (share && p) share->WfdAdvertisementPublisherStatusCallBack(*p, status, raw);
            },
            token);
        if (r) {
            std::lock_guard lock(objectsMutex_);
            statusChangedToken_ = token;
        }
    }
    if (r) r = publisher->start();
    std::shared_ptr<IWfdConnectionListener> listener;
    if (r) r = wifiDirect.createConnectionListener(listener);
    if (r) {
        {
            std::lock_guard lock(objectsMutex_);
            listener_ = listener;
            connectionRequestedToken_ = 0;
        }
        WfdEventToken token = 0;
        r = listener->addConnectionRequested(
            [self](const WfdConnectionRequest& request) {
                if (auto share = self.lock()) share->WfdDeviceConnectionRequestCallBack(request);
            },
            token);
        if (r) {
            std::lock_guard lock(objectsMutex_);
            connectionRequestedToken_ = token;
        }
    }
    if (!r) {
        OSKO_LOG(2, "start wifi direct catch error: %s ", r.message.c_str());
        return false;
    }
    OSKO_LOG(2, "start waitForAdvertisementPublisherStarted ...");
    return waitForAdvertisementPublisherStarted(t.startWaitMs);
}

bool WfdShare::waitForAdvertisementPublisherStarted(int timeoutMs) {
    const Timings t = timings();
    // With 5000 ms this gives 50 polls: the loop looks up to 51 times and sleeps at most 50 times,
    // which is 5 s at the default interval of 100 ms. An event that does not end the wait uses up
    // a poll without a sleep. The count assumes 100 ms, so another pollInterval changes the real
    // waiting time.
    const int polls = timeoutMs / 100;
    // A look at each poll and one more once the time is up: a report that came during the last
    // sleep came within the time-out.
    for (int i = 0; i <= polls; ++i) {
        nlohmann::json event;
        if (!publisherEvents_.pop(event)) {
            if (i == polls) break;
            sleepFor(t.pollInterval);
            continue;
        }
        OSKO_LOG(2, "waitForAdvertisementPublisherStarted, data is: %s ",
                 event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        // Events of another type or without a data object are dropped, not put back.
        if (event.value("eventType", std::string()) != kPublisherEventType) continue;
        const auto data = event.find("data");
        if (data == event.end() || !data->is_object()) continue;
        const std::string state = data->value("state", std::string());
        // Every state is recorded, but only "Started" ends the wait. After an "Aborted" or
        // "Stopped" the loop goes on, since a "Started" may still follow in the queue.
        setPublisherState(state);
        if (state == "Started") return true;
    }
    // Said with the time it waited: a group that comes up after it did came too late for the caller.
    OSKO_LOG(2, "wifi direct not started within %d ms", timeoutMs);
    return false;
}

void WfdShare::WfdAdvertisementPublisherStatusCallBack(IWfdAdvertisementPublisher& publisher,
                                                       WfdPublisherStatus status, int raw) {
    OSKO_LOG(2, "wifiDirectAdvertisementPublisherStatus Changed ========================== ");
    std::string state;
    switch (status) {
        case WfdPublisherStatus::Started:
            state = "Started";
            OSKO_LOG(2, "wifiDirectAdvertisementPublisherStatus Started ");
            OSKO_LOG(2, "Statistical test5");
            break;
        case WfdPublisherStatus::Stopped:
            state = "Stopped";
            OSKO_LOG(2, "wifiDirectAdvertisementPublisherStatus Stopped ");
            break;
        case WfdPublisherStatus::Aborted:
            state = "Aborted";
            OSKO_LOG(2, "wifiDirectAdvertisementPublisherStatus Aborted ");
            break;
        default:
            state = "Error";
            OSKO_LOG(2, "wifiDirectAdvertisementPublisherStatus error status %d ", raw);
            break;
    }
    if (status == WfdPublisherStatus::Started) {
        // Read before the event is queued, so both are set when a start sees it.
        platform::WfdLegacySettings legacy;
        if (const CallResult r = publisher.legacySettings(legacy); !r) {
            OSKO_LOG(2, "Connection Requested::hresult_error 0x%08x message %s", r.code, r.message.c_str());
            // Leaving without queuing the event means that a group whose name and passphrase could
            // not be read is not reported as started; the waiting start then ends with its
            // time-out.
            return;
        }
        // The whole passphrase: it is the one that joins the group.
        std::lock_guard lock(fieldsMutex_);
        legacySsid_ = legacy.ssid;
        legacyPassphrase_ = legacy.passphrase;
    }
    // Queued as {"data":{"state":"Started"},"eventType":...}, the shape the start's wait takes
    // apart. The texts' lock is already released here.
    publisherEvents_.push({{"data", {{"state", state}}}, {"eventType", kPublisherEventType}});
}

// ---- stop ----

bool WfdShare::stop() {
    OSKO_LOG(2, "stop wifi direct ...");
    const OperationTurn turn(*this, timings().operationWait);
    if (!turn.taken()) {
        OSKO_LOG(2, "another wifi direct operation is still running, wifi direct is not stopped");
        return false;
    }
    // Tested only after the turn is taken: a start that was still waiting has by then recorded its
    // result, so this sees the group that start opened.
    if (!isStarted()) {
        OSKO_LOG(2, "wifi direct haven't opened");
        return false;
    }
    std::shared_ptr<IWfdAdvertisementPublisher> publisher;
    std::shared_ptr<IWfdConnectionListener> listener;
    std::shared_ptr<IWfdDevice> device;
    WfdEventToken statusToken = 0;
    WfdEventToken requestToken = 0;
    WfdEventToken deviceToken = 0;
    {
        // The objects are copied out and used without the lock. Holding it across the platform
        // calls below would block a connection request handler, which needs the same mutex to
        // store its device.
        std::lock_guard lock(objectsMutex_);
        publisher = publisher_;
        listener = listener_;
        device = connectedDevice_;
        statusToken = statusChangedToken_;
        requestToken = connectionRequestedToken_;
        deviceToken = connectionStatusChangedToken_;
    }
    const auto failed = [](const CallResult& r) {
        OSKO_LOG(2, "stop wifi direct::hresult_error 0x%08x message %s", r.code, r.message.c_str());
        return false;
    };
    if (publisher) {
        OSKO_LOG(2, "stop wifiDirectAdvertisementPublisher");
        // A failure here leaves the state at "Started" and all objects in place, so a later stop
        // begins again with the publisher.
        if (const CallResult r = publisher->stop(); !r) return failed(r);
        publisher->removeStatusChanged(statusToken);
        std::lock_guard lock(objectsMutex_);
        if (publisher_ == publisher) publisher_ = nullptr;
    }
    OSKO_LOG(2, "clear wifi direct ConnectionRequestedCallBack");
    if (listener) {
        listener->removeConnectionRequested(requestToken);
        std::lock_guard lock(objectsMutex_);
        if (listener_ == listener) listener_ = nullptr;
    }
    OSKO_LOG(2, "close wifi direct connected device");
    if (device) {
        // If closing fails, the publisher and listener are already gone but the state remains
        // "Started" and the map is kept. The next stop then skips those two and tries the device
        // again.
        if (const CallResult r = device->close(); !r) return failed(r);
        device->removeConnectionStatusChanged(deviceToken);
        std::lock_guard lock(objectsMutex_);
        // A request handler still at work may have stored a newer device meanwhile; only the one
        // closed here is cleared.
        if (connectedDevice_ == device) connectedDevice_ = nullptr;
    }
    {
        std::lock_guard lock(deviceMapMutex_);
        wfdDeviceMap_.clear();
    }
    // Cleared last, so isStarted turns false only after the objects and the phones are gone. The
    // network name, passphrase, device key and connect bookkeeping keep their last values.
    setPublisherState("");
    return true;
}

// ---- a phone asks to join ----

void WfdShare::WfdDeviceConnectionRequestCallBack(const WfdConnectionRequest& request) {
    OSKO_LOG(2, "wifiDirectConnectionRequestedCallBack ========================== ");
    OSKO_LOG(2, "Connection Requested id is: %s, name is: %s ", request.id.c_str(), request.name.c_str());
    const WfdConnectionParameters parameters{kGroupOwnerIntent, platform::WfdPairingProcedure::GroupOwnerNegotiation};
    OSKO_LOG(2, "Connection start to pairing ");
    // Can block this handler for several seconds, because pairing sleeps between its attempts. No
    // lock is held meanwhile, so queries go on.
    const auto device = negotiateWfdPairing(request, parameters, request.id, request.name);
    if (!device) {
        OSKO_LOG(2, "Connection pairing failed, connectedDevice is null ");
        return;
    }
    {
        // The device of an earlier connection goes; its status no longer reaches here.
        std::shared_ptr<IWfdDevice> previous;
        WfdEventToken previousToken = 0;
        {
            std::lock_guard lock(objectsMutex_);
            // Stored before the address is known, so a stop can close the device even if one of
            // the later steps here fails. The token is set to 0 in the same step, as the old one
            // belongs to the old device.
            previous = std::exchange(connectedDevice_, device);
            previousToken = std::exchange(connectionStatusChangedToken_, 0);
        }
        if (previous && previous != device) previous->removeConnectionStatusChanged(previousToken);
    }
    std::vector<std::string> hosts;
    if (const CallResult r = device->connectionEndpointPairs(hosts); !r) {
        OSKO_LOG(2, "Connection Requested::hresult_error 0x%08x message %s", r.code, r.message.c_str());
        return;
    }
    OSKO_LOG(2, "Get Connection Requested EndPointPairs ");
    if (hosts.empty()) {
        OSKO_LOG(2, "Connection Requested EndPointPair size < 1 ");
        return;
    }
    OSKO_LOG(2, "Connection Requested EndPointPair size = %d ", static_cast<int>(hosts.size()));
    // Only the first endpoint pair's host is used as the phone's address; further ones are
    // ignored.
    const std::string ip = hosts.front();
    OSKO_LOG(2, "Connection Requested hostNames as: %s \t ", ip.c_str());

    const std::weak_ptr<WfdShare> self = weak_from_this();
    const std::weak_ptr<IWfdDevice> weakDevice = device;
    WfdEventToken token = 0;
    const CallResult r = device->addConnectionStatusChanged(
        [self, weakDevice](WfdConnectionStatus status) {
            auto share = self.lock();
            auto d = weakDevice.lock();
            if (share && d) share->WfdDeviceConnectionStatusChanged(*d, status);
        },
        token);
    if (!r) {
        OSKO_LOG(2, "Connection Requested::hresult_error 0x%08x message %s", r.code, r.message.c_str());
        return;
    }
    {
        std::lock_guard lock(objectsMutex_);
        // A newer request may have replaced the device since it was stored; its registration must
        // not be overwritten with the token of this one.
        if (connectedDevice_ == device) connectionStatusChangedToken_ = token;
    }
    OSKO_LOG(2, "Connection Requested client's ip is: %s ", ip.c_str());
    OSKO_LOG(2, "Statistical test7");

    const WfdDeviceRecord record{device->deviceId(), ip};
    // The key is read now, not when the request arrived, and before the map is locked, so the two
    // mutexes are not nested. Each key has one record: a second phone accepted under the same key
    // replaces the first, and the count stays 1.
    const std::string key = deviceKey();
    std::lock_guard lock(deviceMapMutex_);
    const auto it = wfdDeviceMap_.find(key);
    if (it != wfdDeviceMap_.end()) {
        it->second = record;
        WFD_MAP_LOG("update WfdDeviceMap, device id is: %s, ip is: %s", record.deviceId.c_str(), record.ip.c_str());
    } else {
        wfdDeviceMap_.emplace(key, record);
        WFD_MAP_LOG("add device to WfdDeviceMap, device id is: %s, ip is: %s", record.deviceId.c_str(),
                    record.ip.c_str());
    }
}

std::shared_ptr<IWfdDevice> WfdShare::negotiateWfdPairing(const WfdConnectionRequest& info,
                                                          const WfdConnectionParameters& parameters,
                                                          const std::string& id, const std::string& /*name*/) {
    // Being paired already changes nothing but the log; the device is opened the same way.
    if (info.isPaired) OSKO_LOG(2, "device is paired already!");
    const Timings t = timings();
    auto& wifiDirect = platform::current().wifiDirect;
    for (int attempt = 0; attempt < t.openAttempts; ++attempt) {
        std::shared_ptr<IWfdDevice> device;
        // An error ends the pairing at once, while success without a device counts as not ready
        // and is tried again. With the defaults, five empty attempts, each followed by 1000 ms,
        // give nullptr after about 5 s of waiting.
        if (const CallResult r = wifiDirect.openDevice(id, parameters, device); !r) {
            OSKO_LOG(2, "error during negotiateWifiDirectPairing::hresult_error 0x%08x message %s", r.code,
                     r.message.c_str());
            return nullptr;
        }
        if (device) return device;
        OSKO_LOG(2, "FromIdAsync return null, pairRetryCount is: %d ", attempt);
        sleepFor(t.openRetryWait);
    }
    return nullptr;
}

// ---- a phone's connection changes ----

void WfdShare::WfdDeviceConnectionStatusChanged(IWfdDevice& device, WfdConnectionStatus status) {
    const std::string deviceId = device.deviceId();
    OSKO_LOG(2, "wifiDirectDeviceConnectionStatusChanged ============================, deviceId: %s", deviceId.c_str());
    // Only a disconnect has an effect. A phone is entered by the request handler, which knows its
    // address, so other states are just logged.
    if (status != WfdConnectionStatus::Disconnected) {
        OSKO_LOG(2, "wifiDirectDeviceConnectionStatusChanged Connected");
        return;
    }
    OSKO_LOG(2, "%s wifiDirectDeviceConnectionStatusChanged Disconnect", deviceId.c_str());
    // The entry goes under whatever key it has, the empty key included (a phone that joined
    // before a flow named its key).
    std::string key;
    {
        std::lock_guard lock(deviceMapMutex_);
        for (auto it = wfdDeviceMap_.begin(); it != wfdDeviceMap_.end(); ++it) {
            // Matched by device id because the platform reports the device, not the key it was
            // stored under.
            if (it->second.deviceId == deviceId) {
                key = it->first;
                wfdDeviceMap_.erase(it);
                // The loop has to end here: erase makes the iterator invalid, so stepping it
                // further would be undefined.
                break;
            }
        }
    }
    // Sent after the map's lock is released, so queries do not wait for the sending. It goes out
    // whether or not an entry was found; a key with nothing recorded gives connect type 2 and an
    // empty unique id.
    sendWfdDisconnectBuryPoint(key);
}
