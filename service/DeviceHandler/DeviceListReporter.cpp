/*
 * Pushes a device list to the PC suite on this machine. requestPush() marks one push as pending
 * and starts the thread on first use; run() picks it up and calls sendDevices(), which throttles,
 * builds the list and sends it. pushMutex_ lets one push run at a time, while mutex_ guards the
 * pending mark, the stop flag and the sleeper.
 */
#include "DeviceHandler/DeviceListReporter.h"

#include "ApplicationRuningMonitor.h"
#include "MsgClient/MsgClient.h"
#include "PreConnect/PreConnectLog.h"
#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

std::uint64_t tickCount() { return static_cast<std::uint64_t>(platform::current().clock.steadyNowMs()); }

}  // namespace

DeviceListReporter::DeviceListReporter(std::string path, std::string logName, std::function<nlohmann::json()> buildList,
                                       BodyLog logBody)
    : path_(std::move(path)), logName_(std::move(logName)), buildList_(std::move(buildList)), logBody_(std::move(logBody)) {}

DeviceListReporter::~DeviceListReporter() { stop(); }

void DeviceListReporter::setSleeper(Sleeper sleeper) {
    std::lock_guard lock(mutex_);
    sleeper_ = std::move(sleeper);
}

std::string DeviceListReporter::url() const {
    const std::uint16_t port = platform::isInstalled() ? platform::current().settings.portTarnbox : std::uint16_t{9199};
    return MsgClient::localUrl(port, path_);
}

void DeviceListReporter::requestPush() {
    if (sending_.load()) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Changes that come before the push starts go out together: it reads the list when it runs.
    pending_ = 1;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
}

void DeviceListReporter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || pending_ > 0; });
        if (stopping_) return;
        --pending_;
        // throttle() takes mutex_ itself, so holding it across the push would deadlock; it would
        // also block requestPush() and stop().
        lock.unlock();
        sendDevices(url());
        lock.lock();
    }
}

void DeviceListReporter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A thread can't join itself: when stop() is called on the push thread the join is skipped,
    // and run() returns at its next wait.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DeviceListReporter::throttle() {
    // With the last stamp at 10000, a push at 12000 passes on the check at 14000 and is stamped.
    // One at 10500 uses up its 15 waits of 200 ms at about 13500 and goes out with the stamp still
    // 10000.
    for (int check = 0; check < kChecks; ++check) {
        const std::uint64_t now = tickCount();
        lastCheckTime_ = now;
        if (now >= lastPushTime_.load() + static_cast<std::uint64_t>(kMinGapMs)) {
            lastPushTime_ = tickCount();
            return;
        }
        Sleeper sleeper;
        {
            std::lock_guard lock(mutex_);
            // Copied so that the sleeper runs without mutex_ held.
            sleeper = sleeper_;
        }
        if (sleeper) {
            if (!sleeper(kCheckStep)) return;
        } else {
            std::unique_lock lock(mutex_);
            // Stopping ends only the wait; sendDevices() still carries on with its push.
            if (wake_.wait_for(lock, kCheckStep, [this] { return stopping_; })) return;
        }
    }
    // Waited long enough: the push goes out without a new stamp.
}

bool DeviceListReporter::sendDevices(const std::string& url) {
    std::lock_guard push(pushMutex_);
    sending_.exchange(1);
    throttle();
    int pid = 0;
    if (!osko::ApplicationRuningMonitor::isAppRunning("tarnbox.exe", pid)) {
        sending_.exchange(0);
        return false;
    }
    // Built after the throttle, so changes made during the wait are in the list although their own
    // requestPush() was ignored.
    const nlohmann::json list = buildList_();
    // Entries were checked one by one, so the whole list serialises.
    const std::string body = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    MsgClient client;
    client.setUrl(url);
    std::string reply;
    client.Send(body, reply);
    if (logBody_) {
        logBody_(body);
    } else {
        // The phones' open ids (and accounts) stay out of the log.
        OSKO_BLE_LOG(2, "%s sendDevices content: %s", logName_.c_str(), preconnectlog::masked(list).c_str());
    }
    sending_.exchange(0);
    return !reply.empty();
}

bool DeviceListReporter::entrySerialises(const nlohmann::json& entry, const char* funcName) {
    try {
        (void)entry.dump();
        return true;
    } catch (const nlohmann::json::exception& e) {
        osko::Utils::writeLog(4, "[ConntctionModule][%s:%d][%s] json throw an error:%s\n",
                              osko::logsupport::fileBaseName(__FILE__), __LINE__, funcName, e.what());
        return false;
    }
}
