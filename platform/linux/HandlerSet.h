#pragma once

// The handlers of one event of one platform object, by token, with the platform's removal
// guarantee; shared by the simulated areas and the system-service backends.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

// The handlers of one event of one object, by token (0: none). Deliveries come one at a time; once
// remove() returns, the handler is not running (unless remove is called from inside a delivery)
// and is not called again.
template <typename... Args>
class HandlerSet {
public:
    using Handler = std::function<void(Args...)>;

    std::uint64_t add(Handler handler) {
        if (!handler) return 0;
        std::lock_guard lock(mutex_);
        const std::uint64_t token = next_++;
        handlers_.emplace(token, std::make_shared<Handler>(std::move(handler)));
        return token;
    }
    // True when the token was registered.
    bool remove(std::uint64_t token) {
        bool removed = false;
        {
            std::lock_guard lock(mutex_);
            removed = handlers_.erase(token) > 0;
        }
        if (!delivering()) std::lock_guard wait(deliveryMutex_);
        return removed;
    }
    // The token of the latest handler added so far (0: none yet).
    std::uint64_t lastToken() const {
        std::lock_guard lock(mutex_);
        return next_ - 1;
    }
    // Calls each handler registered now that is still registered when its turn comes; with upTo,
    // only those added up to that token (a change told later reaches only the handlers that were
    // there when it happened).
    void deliver(const Args&... args) { deliverTo(~std::uint64_t{0}, args...); }
    void deliverTo(std::uint64_t upTo, const Args&... args) {
        std::lock_guard delivery(deliveryMutex_);
        struct Flag {
            Flag() { delivering() = true; }
            ~Flag() { delivering() = false; }
        } flag;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> targets;
        {
            std::lock_guard lock(mutex_);
            targets.assign(handlers_.begin(), handlers_.end());
        }
        for (const auto& [token, handler] : targets) {
            if (token > upTo) break;
            {
                std::lock_guard lock(mutex_);
                if (!handlers_.count(token)) continue;
            }
            (*handler)(args...);
        }
    }
    int size() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(handlers_.size());
    }
    bool empty() const { return size() == 0; }

private:
    // The calling thread is delivering an event of this kind.
    static bool& delivering() {
        static thread_local bool flag = false;
        return flag;
    }

    mutable std::mutex mutex_;
    std::mutex deliveryMutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Handler>> handlers_;
};

}  // namespace platform
