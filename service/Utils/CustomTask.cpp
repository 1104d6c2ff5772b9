#include "Utils/CustomTask.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "Utils/LogMacros.h"
#include "platform/Platform.h"

namespace {

std::int64_t steadyNowMs() {
    if (platform::isInstalled()) return platform::current().clock.steadyNowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How often a wait for the rest of the delay looks at the clock again.
constexpr std::chrono::milliseconds kClockPoll{20};

}  // namespace

CustomTask::CustomTask(std::int32_t delayMs, std::function<void()> task) : params_(std::make_shared<ControlPrams>()) {
    params_->delayMs = delayMs;
    params_->task = std::move(task);
    // One second in the past, so that the first request with a delay up to a second runs at once.
    params_->lastRunMs = steadyNowMs() - 1000;
    thread_ = std::thread([this] { loop(); });
}

CustomTask::~CustomTask() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CustomTask::post() {
    if (params_->scheduled.exchange(true)) return;
    {
        std::lock_guard lock(mutex_);  // orders the flag with the runner's wait
    }
    wake_.notify_one();
}

void CustomTask::loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!params_->scheduled.load()) {
            wake_.wait_for(lock, std::chrono::seconds(1));
            continue;
        }
        lock.unlock();
        run();
        lock.lock();
    }
}

void CustomTask::run() {
    ControlPrams& p = *params_;
    p.scheduled = false;
    while (true) {
        const std::int64_t remaining = p.delayMs - (steadyNowMs() - p.lastRunMs);
        if (remaining <= 0) break;
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        wake_.wait_for(lock, std::min(std::chrono::milliseconds(remaining), kClockPoll));
        if (stopping_) return;
    }
    p.lastRunMs = steadyNowMs();
    try {
        if (p.task) p.task();
    } catch (const std::exception& e) {
        OSKO_LOG(4, " delayed task failed: %s", e.what());
    }
}
