#pragma once

// Pieces the simulated areas share: the failures a test injects per call, the list of the
// platform objects an area handed out (weakly held: their owners decide their lifetime), and the
// handlers of one object's event with the platform's removal guarantee.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/call_result.h"

namespace platform::sim::support {

// The calls a test made fail, each with its error. Guarded by the caller's lock or its own use.
template <typename Operation>
class Failures {
public:
    // Makes op fail with code from now on; code 0 lets it succeed again.
    void set(Operation op, std::uint32_t code, std::string message) {
        if (code == 0) {
            failures_.erase(op);
        } else {
            failures_[op] = CallResult::failure(code, std::move(message));
        }
    }
    std::optional<CallResult> of(Operation op) const {
        if (auto it = failures_.find(op); it != failures_.end()) return it->second;
        return std::nullopt;
    }

private:
    std::map<Operation, CallResult> failures_;
};

// The objects of a weakly held list that are still alive.
template <typename P>
std::vector<std::shared_ptr<P>> living(const std::vector<std::weak_ptr<P>>& list) {
    std::vector<std::shared_ptr<P>> out;
    for (const auto& w : list) {
        if (auto p = w.lock()) out.push_back(std::move(p));
    }
    return out;
}

// Appends p, forgetting the objects that are gone.
template <typename P>
void remember(std::vector<std::weak_ptr<P>>& list, const std::shared_ptr<P>& p) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    list.push_back(p);
}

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
    void remove(std::uint64_t token) {
        {
            std::lock_guard lock(mutex_);
            handlers_.erase(token);
        }
        if (!delivering()) std::lock_guard wait(deliveryMutex_);
    }
    // Calls each handler registered now that is still registered when its turn comes.
    void deliver(const Args&... args) {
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

}  // namespace platform::sim::support
