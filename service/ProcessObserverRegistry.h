#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IProcessObserver.h"

// The companion programs' observers by name, and the threads that watch the started programs.
// Observers stay registered for the life of the process; a watcher holds its observer, so an
// observer replaced in the registry lives on while it is watched.
class ProcessObserverRegistry {
public:
    // How often a watcher looks whether its program still runs.
    static constexpr std::chrono::milliseconds kWatchInterval{1000};

    static ProcessObserverRegistry& getInstance();

    bool find(const std::string& key, std::shared_ptr<IProcessObserver>& observer);
    // The observer registered under key; when there is none, make() creates it and it is
    // registered, both under one hold of the lock (two first starts share one observer).
    std::shared_ptr<IProcessObserver> findOrAdd(const std::string& key,
                                                 const std::function<std::shared_ptr<IProcessObserver>()>& make);

    // Starts a watcher thread: while the observer's program runs it looks again every
    // kWatchInterval, then calls notify("") once. False when watchers are being stopped.
    bool watch(std::shared_ptr<IProcessObserver> observer);
    // Ends every watcher (without notices) and waits for them; used when the service stops.
    // Later watch() calls start watchers again.
    void stopWatchers();
    // Ends the watchers and forgets every observer. Built into the test programs only
    // (service/tests/TestHooks.cpp).
    void clearForTest();

private:
    ProcessObserverRegistry() = default;
    ~ProcessObserverRegistry();
    void reapFinishedLocked();

    struct Watcher {
        std::thread thread;
        std::shared_ptr<bool> done;  // set under mutex_ by the watcher when it leaves
    };

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<IProcessObserver>> observers_;
    std::condition_variable wake_;
    std::vector<Watcher> watchers_;
    bool stopping_ = false;
};

// Starts the observer's program when it is not running and watches it until it ends.
// 1 started (a watcher runs), 0 it already ran (nothing started), -1 the start failed.
int startProcessObserver(const std::shared_ptr<IProcessObserver>& observer, const std::string& commandLine);
