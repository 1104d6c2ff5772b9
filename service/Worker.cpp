#include "Worker.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "BluetoothAdvertisement/BlePublisher.h"
#include "BluetoothAdvertisement/BleScanner.h"
#include "BluetoothConnect/NetworkShare/ApShare.h"
#include "BluetoothConnect/NetworkShare/WfdShare.h"
#include "Sqlite3/DatabaseContent.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"
#include "platform/process_info.h"

namespace osko {
namespace {

constexpr std::uint32_t kSsdpTimerId = 1;
constexpr std::int64_t kSsdpTimerPeriodMs = 5000;
// The worker thread looks at its queue at least this often; a stop never waits longer for it.
constexpr std::chrono::milliseconds kQueueWait{500};

}  // namespace

Worker::Worker() : m_bleScanner(std::make_unique<BleScanner>()), m_blePublisher(std::make_unique<BlePublisher>()) {
    if (platform::isInstalled()) m_apPassword = platform::current().settings.hotspotPassphrase;
}

Worker::~Worker() {
    joinMessageThread();
    std::lock_guard lock(m_rfcommMutex);
    m_rfcommProvider.reset();
}

// ---- worker thread ----

void Worker::startMessageThread() {
    std::lock_guard lock(m_threadMutex);
    if (m_thread.joinable()) return;
    // Shared with the thread so a waiter that gives up early leaves nothing dangling.
    struct Ready {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto ready = std::make_shared<Ready>();
    m_messageThreadEnds = false;
    m_thread = std::thread([this, ready] {
        auto& tm = platform::current().threadMessages;
        tm.createQueue();
        m_messageThreadId = platform::currentThreadId();
        {
            std::lock_guard l(ready->mutex);
            ready->done = true;
        }
        ready->cv.notify_one();
        handlerMessage();
        tm.destroyQueue();
    });
    std::unique_lock l(ready->mutex);
    if (!ready->cv.wait_for(l, m_apiTimings.messageThreadStart, [&] { return ready->done; })) {
        OSKO_LOG(4, "the worker thread did not start its message queue in time");
    }
}

bool Worker::postWorkerMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    const std::uint32_t tid = m_messageThreadId.load();
    if (tid == 0 || !platform::isInstalled()) return false;
    return platform::current().threadMessages.post(tid, {message, wParam, lParam});
}

std::uintptr_t Worker::registerSignal(const std::shared_ptr<platform::INamedEvent>& event) {
    std::lock_guard lock(m_signalsMutex);
    // Forget signals whose waiters are gone.
    for (auto it = m_signals.begin(); it != m_signals.end();) {
        it = it->second.expired() ? m_signals.erase(it) : std::next(it);
    }
    const std::uintptr_t id = m_nextSignal++;
    m_signals[id] = event;
    return id;
}

void Worker::handlerMessage() {
    std::printf("In second thread...\n");
    std::fflush(stdout);
    auto& tm = platform::current().threadMessages;
    platform::ThreadMessage msg;
    while (!m_messageThreadEnds) {
        if (!tm.get(msg, kQueueWait)) continue;
        if (msg.message == platform::kQuitMessage) break;
        if (msg.message != kMsgStopGo) continue;
        OSKO_LOG(2, "handlerMessage stopGO ok ");
        if (msg.wParam == 0) continue;
        std::shared_ptr<platform::INamedEvent> event;
        {
            std::lock_guard lock(m_signalsMutex);
            auto it = m_signals.find(msg.wParam);
            if (it != m_signals.end()) {
                event = it->second.lock();
                m_signals.erase(it);
            }
        }
        if (event) event->set();
    }
    OSKO_LOG(2, "handlerMessage end...");
}

// ---- thread timer ----

void Worker::startSsdpTimer() { platform::current().threadMessages.setTimer(kSsdpTimerId, kSsdpTimerPeriodMs); }

void Worker::onTimer() {}

void Worker::peekTimerMessage() {
    platform::ThreadMessage msg;
    if (!platform::current().threadMessages.peek(msg)) return;
    if (msg.message == platform::kTimerMessage) {
        onTimer();
        m_ssdpTick = true;
    }
}

// ---- counters ----

void Worker::startCounter(std::atomic<std::int64_t>& start) {
    // A steady clock reading of 0 would read as "not running"; the clock never reports it in practice.
    start.exchange(platform::current().clock.steadyNowMs());
}

void Worker::startGoCheckCounter() { startCounter(m_goCheckStart); }
void Worker::StartWfdTimeCounter() { startCounter(m_wfdStart); }
void Worker::StartBleTimeCounter() { startCounter(m_bleConnectStart); }

std::int64_t Worker::elapsedSince(const std::atomic<std::int64_t>& start) const {
    const std::int64_t s = start.load();
    if (s == 0) return 0;
    return platform::current().clock.steadyNowMs() - s;
}

// ---- accessors ----

void Worker::SetIsCanConnectDeivce(bool flag) {
    OSKO_LOG(2, "SetIsCanConnectDeivce %d ...", flag ? 1 : 0);
    m_isCanConnectDevice.exchange(flag);
    if (flag) {
        m_bleConnectStart.exchange(0);
        notifyIdle();
    } else {
        StartBleTimeCounter();
    }
    if (apSsid().empty()) OSKO_LOG(2, "ssid empty");
}

void Worker::setIsCanPrimaryConnect(bool flag) {
    m_isCanPrimaryConnect.exchange(flag);
    if (flag) notifyIdle();
}

void Worker::notifyIdle() {
    // Under the lock, so a waiter between its test and its wait cannot miss the wake-up.
    std::lock_guard lock(m_idleMutex);
    m_idleCv.notify_all();
}

Worker::AttemptClaim::AttemptClaim(Worker& worker) : worker_(worker), claim_(worker.m_isCanConnectDevice) {
    // The flag is already clear: this records the claim and starts the watchdog's counter.
    if (claim_) worker_.SetIsCanConnectDeivce(false);
}

Worker::AttemptClaim::~AttemptClaim() {
    if (!claim_) return;
    OSKO_LOG(2, "SetIsCanConnectDeivce %d ...", 1);
    worker_.m_bleConnectStart.exchange(0);
    claim_.release();
    worker_.notifyIdle();
}

void Worker::setNfcConnectionEvent(int result, int seqNo) {
    std::shared_ptr<NfcSlot> slot;
    {
        std::lock_guard lock(m_nfcMutex);
        auto it = m_nfcSlots.find(seqNo);
        if (it != m_nfcSlots.end()) slot = it->second;
    }
    if (!slot) {
        OSKO_LOG(2, "error seqNo");
        return;
    }
    slot->state.exchange(result);
    OSKO_LOG(2, "set Nfc connection event before");
    slot->event->set();
    OSKO_LOG(2, "set Nfc connection event after");
}

void Worker::signalAcceptEvent() {
    if (auto ev = std::atomic_load(&m_acceptEvent)) ev->set();
}

std::string Worker::deviceId() const {
    std::lock_guard lock(m_identityMutex);
    return m_deviceId;
}

void Worker::setDeviceId(std::string id) {
    std::lock_guard lock(m_identityMutex);
    m_deviceId = std::move(id);
}

std::string Worker::deviceName() const {
    std::lock_guard lock(m_identityMutex);
    return m_deviceName;
}

void Worker::setDeviceName(std::string name) {
    std::lock_guard lock(m_identityMutex);
    m_deviceName = std::move(name);
}

std::string Worker::apSsid() const {
    std::lock_guard lock(m_identityMutex);
    return m_apSsid;
}

// ---- stop ----

void Worker::stop() {
    OSKO_LOG(2, "Worker stop ....");
    // The classic flows use the share and account objects released below.
    m_classicFlows.stopAll();
    joinMessageThread();
    m_bleScanner->stop(true);
    m_blePublisher->stop();
    // Users of the shared objects hold their own references; releasing only drops the process's.
    ApShare::releaseInstance();
    WfdShare::releaseInstance();
    DatabaseContent::releaseInstance();
    OSKO_LOG(2, "Worker stop end ....");
}

void Worker::joinMessageThread() {
    std::thread thread;
    {
        std::lock_guard lock(m_threadMutex);
        thread = std::move(m_thread);
    }
    if (!thread.joinable()) return;
    // The flag ends a thread the quit cannot reach: one not yet run far enough to make its queue.
    m_messageThreadEnds = true;
    if (!postWorkerMessage(platform::kQuitMessage, 0, 0)) {
        OSKO_LOG(3, "the worker thread has no message queue yet: it ends as soon as it runs");
    }
    // The thread checks its queue and the flag at least every half second, so this join is
    // bounded by how soon the machine runs it.
    thread.join();
    m_messageThreadId = 0;
}

}  // namespace osko
