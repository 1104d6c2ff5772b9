#include "SSDPSocket/LanRequestThreads.h"

#include <system_error>
#include <vector>

#include "Utils/LogMacros.h"

LanRequestThreads::~LanRequestThreads() { joinAll(); }

bool LanRequestThreads::start(std::function<void()> task) {
    std::vector<std::thread> finished;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([task = std::move(task), done] {
                try {
                    task();
                } catch (const std::exception& e) {
                    OSKO_LOG(4, "LAN request ended with an error: %s", e.what());
                } catch (...) {
                    OSKO_LOG(4, "LAN request ended with an error");
                }
                done->store(true);
            });
            entries_.push_back({std::move(thread), std::move(done)});
            started = true;
        } catch (const std::system_error& e) {
            OSKO_LOG(4, "cannot start a LAN request thread: %s", e.what());
        }
    }
    for (auto& t : finished) t.join();
    return started;
}

void LanRequestThreads::joinAll() {
    std::list<Entry> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(entries_);
    }
    for (auto& e : all) {
        if (e.thread.joinable()) e.thread.join();
    }
}

std::size_t LanRequestThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.done->load() ? 0 : 1;
    return n;
}
