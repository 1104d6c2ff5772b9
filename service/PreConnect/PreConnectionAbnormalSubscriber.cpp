#include "PreConnect/PreConnectionAbnormalSubscriber.h"

#include <chrono>

#include "DeviceHandler/DeviceWaitForPreConnect.h"
#include "PreConnect/PreConnectDirectory.h"
#include "Utils/LogMacros.h"

PreConnectionAbnormalSubscriber::~PreConnectionAbnormalSubscriber() { stop(); }

void PreConnectionAbnormalSubscriber::notify(const std::string& id, EConnectType type,
                                              std::optional<std::uint64_t> opening) {
    std::lock_guard lock(mutex_);
    if (reports_.size() >= kMaxPendingReports) {
        OSKO_LOG(3, "%zu abnormal-connection reports wait already, the one of %s dropped", kMaxPendingReports,
                 id.c_str());
        return;
    }
    reports_.push_back({id, type, opening});
    if (!worker_.joinable()) {
        stopping_ = false;
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            OSKO_LOG(4, "abnormal-connection reports cannot be handled: %s", e.what());
            reports_.clear();
            return;
        }
    }
    wake_.notify_all();
}

void PreConnectionAbnormalSubscriber::run() {
    while (true) {
        Report report;
        {
            std::unique_lock lock(mutex_);
            while (!stopping_ && reports_.empty()) wake_.wait_for(lock, std::chrono::seconds(1));
            if (stopping_) return;
            report = std::move(reports_.front());
            reports_.pop_front();
        }
        preconnectionAbnormalNotify(report.id, report.type, report.opening);
    }
}

bool PreConnectionAbnormalSubscriber::preconnectionAbnormalNotify(const std::string& id, EConnectType type,
                                                                  std::optional<std::uint64_t> opening) {
    std::lock_guard lock(handleMutex_);
    busy_ = true;
    OSKO_LOG(2, "preconnectionAbnormalNotify");
    PreConnectDirectory& directory = PreConnectDirectory::getInstance();
    if (const std::shared_ptr<DeviceWaitForPreConnect> device = directory.findDevice(id)) {
        if (opening) {
            device->disconnectEnded(type, *opening);
        } else {
            device->disconnect(type);
        }
        directory.deviceListChanged();
    }
    busy_ = false;
    return true;
}

void PreConnectionAbnormalSubscriber::stop() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (!reports_.empty()) OSKO_LOG(2, "%zu abnormal-connection reports dropped at stop", reports_.size());
        reports_.clear();
        worker = std::move(worker_);
    }
    wake_.notify_all();
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
        // Asked from a report's own handling: the thread ends after it; a later stop joins it.
        std::lock_guard lock(mutex_);
        worker_ = std::move(worker);
        return;
    }
    worker.join();
}
