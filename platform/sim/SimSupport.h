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

#include "HandlerSet.h"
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

// The handlers of one event of one object, with the platform's removal guarantee.
template <typename... Args>
using HandlerSet = platform::HandlerSet<Args...>;

}  // namespace platform::sim::support
