#include "ProcessObserverRegistry.h"

#include "Utils/LogMacros.h"

ProcessObserverRegistry& ProcessObserverRegistry::getInstance() {
    static ProcessObserverRegistry registry;
    return registry;
}

ProcessObserverRegistry::~ProcessObserverRegistry() { stopWatchers(); }

bool ProcessObserverRegistry::find(const std::string& key, std::shared_ptr<IProcessObserver>& observer) {
    std::lock_guard lock(mutex_);
    const auto it = observers_.find(key);
    if (it == observers_.end()) return false;
    observer = it->second;
    return true;
}

std::shared_ptr<IProcessObserver> ProcessObserverRegistry::findOrAdd(
    const std::string& key, const std::function<std::shared_ptr<IProcessObserver>()>& make) {
    std::lock_guard lock(mutex_);
    auto& slot = observers_[key];
    if (!slot) slot = make();
    return slot;
}

bool ProcessObserverRegistry::watch(std::shared_ptr<IProcessObserver> observer) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    reapFinishedLocked();
    auto done = std::make_shared<bool>(false);
    std::thread thread([this, observer = std::move(observer), done] {
        std::unique_lock lock(mutex_);
        bool running = true;
        while (!stopping_) {
            lock.unlock();
            running = observer->isRunning();
            lock.lock();
            if (!running || stopping_) break;
            wake_.wait_for(lock, kWatchInterval, [this] { return stopping_; });
        }
        const bool report = !running && !stopping_;
        lock.unlock();
        if (report) observer->notify(std::string());
        lock.lock();
        *done = true;
    });
    watchers_.push_back({std::move(thread), std::move(done)});
    return true;
}

void ProcessObserverRegistry::reapFinishedLocked() {
    // A finished watcher only has its last unlock left: joining it here is short.
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (*it->done) {
            it->thread.join();
            it = watchers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ProcessObserverRegistry::stopWatchers() {
    std::vector<Watcher> ending;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ending.swap(watchers_);
    }
    wake_.notify_all();
    for (auto& w : ending) w.thread.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

int startProcessObserver(const std::shared_ptr<IProcessObserver>& observer, const std::string& commandLine) {
    if (observer->isRunning()) return 0;
    const int result = observer->start(commandLine);
    if (result == 1 && !ProcessObserverRegistry::getInstance().watch(observer)) {
        OSKO_LOG(2, "the service is stopping: the started program is not watched");
    }
    return result;
}
