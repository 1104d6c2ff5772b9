/*
 * Builds a list of adapters once and then runs the discovery passes over it: refresh addresses,
 * send adverts, read the phones' adverts. Two locks are in play: adaptersMutex_ covers the list
 * and deviceIdLast_ for a whole pass, pauses included, while infoMutex_ covers only the identity,
 * so setInfo never waits for a pass. Where both are needed, adaptersMutex_ is taken first.
 */
#include "SSDPSocket/oskoAdapterManager.h"

#include <thread>

#include "Utils/LogMacros.h"
#include "Worker.h"
#include "platform/Platform.h"

oskoAdapterManager* oskoAdapterManager::getInstance() {
    static oskoAdapterManager instance;
    return &instance;
}

oskoAdapterManager::~oskoAdapterManager() { stop(); }

void oskoAdapterManager::setInfo(std::string deviceName, std::string deviceId, std::string openId,
                                 std::string storageFolder, std::string account) {
    std::lock_guard lock(infoMutex_);
    identity_ = {std::move(deviceName), std::move(deviceId), std::move(openId), std::move(storageFolder),
                 std::move(account)};
}

oskoAdapterManager::Identity oskoAdapterManager::identity() const {
    std::lock_guard lock(infoMutex_);
    return identity_;
}

void oskoAdapterManager::initAdapter(osko::Worker* worker) {
    RequestHandler handler;
    // Without a worker the handler stays empty, which the adapters must be able to take.
    if (worker) {
        handler = [worker](std::string phoneAddress, int socketFd, std::chrono::steady_clock::time_point acceptedAt) {
            worker->recvTcp(std::move(phoneAddress), socketFd, acceptedAt);
        };
    }
    initAdapter(std::move(handler));
}

void oskoAdapterManager::initAdapter(RequestHandler handler) {
    std::lock_guard lock(adaptersMutex_);
    // Only a non-empty list blocks a rebuild, so a call that failed or found no adapter can be
    // repeated.
    if (!adapters_.empty()) {
        OSKO_LOG(2, "network adapters are already set up");
        return;
    }
    std::vector<platform::AdapterInfo> list;
    const std::uint32_t result = platform::current().adapters.listAdapters(list);
    OSKO_LOG(2, "All network adapter size is: %zu, GetAdaptersInfo result is: %u", list.size(), result);
    if (result != 0) {
        OSKO_LOG(2, "GetAdaptersInfo fail, GetLastError is: %u", result);
        return;
    }
    for (auto& entry : list) {
        OSKO_LOG(2, "Network adapter type is: %u", platform::ifTypeNumber(entry.type));
        // Read before entry is moved into the adapter below.
        const std::string address = oskoAdapter::firstAddress(entry);
        if (!oskoAdapter::isDiscoveryType(entry) || oskoAdapter::endsWithDotOne(address)) continue;
        adapters_.push_back(std::make_unique<oskoAdapter>(std::move(entry), address, handler, requests_, bindRetry_));
    }
    adapterCount_ = adapters_.size();
}

void oskoAdapterManager::detectAllStateChange() {
    std::lock_guard lock(adaptersMutex_);
    if (adapters_.empty()) return;
    // One read of the list serves every adapter of the pass.
    std::vector<platform::AdapterInfo> list;
    // The result travels with the list, so an adapter can tell a failed read from a list it is
    // missing from.
    const bool read = platform::current().adapters.listAdapters(list) == 0;
    for (auto& adapter : adapters_) adapter->detectStateChange(list, read);
}

void oskoAdapterManager::sendSSDP() {
    std::lock_guard lock(adaptersMutex_);
    for (auto& adapter : adapters_) {
        SSDPSocket* socket = adapter->ssdpSocket();
        if (!socket || !adapter->announces()) continue;
        // Read anew for each adapter, so a setInfo during the previous pause already shows in the
        // next advert.
        const Identity id = identity();
        socket->sendResponse(id.deviceName, id.deviceId, id.account, id.openId);
        std::this_thread::sleep_for(sendPause_);
        // Shared by the adapters: the first advert with a new id logs the change, the following
        // ones find it equal.
        if (id.deviceId != deviceIdLast_) {
            OSKO_LOG(2, "deviceIdLast was set to :%s, after this time ,the ssdp advertisment deviceid was changed to : %s !",
                     deviceIdLast_.c_str(), id.deviceId.c_str());
            deviceIdLast_ = id.deviceId;
        }
    }
}

void oskoAdapterManager::receiveSSDP() {
    std::lock_guard lock(adaptersMutex_);
    for (auto& adapter : adapters_) {
        SSDPSocket* socket = adapter->ssdpSocket();
        // Reading needs only the discovery port, not a running listener, unlike announcing.
        if (socket && adapter->discoveryPortOurs()) socket->receiveSSDP(identity().openId);
    }
}

void oskoAdapterManager::stop() {
    std::vector<std::unique_ptr<oskoAdapter>> adapters;
    {
        // The list is emptied under the lock but stopped outside it, so joining listener threads
        // doesn't hold up other users of the lock. A second call finds nothing to stop.
        std::lock_guard lock(adaptersMutex_);
        adapters.swap(adapters_);
        adapterCount_ = 0;
    }
    for (auto& adapter : adapters) adapter->stop();
    adapters.clear();
    // Last, because a running listener could still hand over new connections.
    requests_.joinAll();
}

oskoAdapter* oskoAdapterManager::adapterAt(std::size_t i) {
    std::lock_guard lock(adaptersMutex_);
    // The lock ends on return, so the pointer is good only until stop() destroys the adapter.
    return i < adapters_.size() ? adapters_[i].get() : nullptr;
}
