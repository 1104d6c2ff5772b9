#include "SSDPSocket/LanRequestThreads.h"

#include <algorithm>
#include <system_error>

#include "Utils/LogMacros.h"

namespace {

// Refusal counts kept per address; past this many addresses the counts start over.
constexpr std::size_t kMaxCountedPeers = 256;

// A refusal is logged the first time and then once in so many, so a flood cannot flood the log.
constexpr std::uint64_t kLogEvery = 100;

}  // namespace

LanRequestThreads::~LanRequestThreads() { joinAll(); }

void LanRequestThreads::reapLocked(std::list<Entry>& finished) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), entries_, it);
        it = next;
    }
}

void LanRequestThreads::countRefusalLocked(const std::string& peer, Start why) {
    if (refused_.size() >= kMaxCountedPeers && !refused_.count(peer)) refused_.clear();
    const std::uint64_t n = ++refused_[peer];
    if (n == 1 || n % kLogEvery == 0) {
        OSKO_LOG(2, "LAN connection from %s closed at once: %s (%llu refused from that address)", peer.c_str(),
                 why == Start::PeerBusy ? "that address has too many requests under way" : "too many requests under way",
                 static_cast<unsigned long long>(n));
    }
}

LanRequestThreads::Start LanRequestThreads::start(const std::string& peer, std::function<void()> task) {
    std::list<Entry> finished;
    Start result = Start::Failed;
    {
        std::lock_guard lock(mutex_);
        reapLocked(finished);
        const auto ofPeer = static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.peer == peer; }));
        if (entries_.size() >= limits_.maxRunning) {
            result = Start::Busy;
            countRefusalLocked(peer, result);
        } else if (ofPeer >= limits_.maxPerPeer) {
            result = Start::PeerBusy;
            countRefusalLocked(peer, result);
        } else {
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
                entries_.push_back({std::move(thread), std::move(done), peer});
                result = Start::Started;
            } catch (const std::system_error& e) {
                OSKO_LOG(4, "cannot start a LAN request thread: %s", e.what());
            }
        }
    }
    // Their bodies have returned: these joins do not wait.
    for (auto& e : finished) e.thread.join();
    return result;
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

std::uint64_t LanRequestThreads::refusedFrom(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = refused_.find(peer);
    return it == refused_.end() ? 0 : it->second;
}
