#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "platform/wifi_direct.h"

namespace platform {

// What the Wi-Fi Direct objects of every implementation keep alike: handlers by token, copied out
// to be called without the lock that guards them, and the objects handed out that callers still hold.
template <typename Handler>
using WfdHandlerMap = std::map<WfdEventToken, Handler>;

// Registers handler under the next token of the caller's counter. Caller holds the map's lock.
template <typename Handler>
CallResult addWfdHandler(WfdHandlerMap<Handler>& handlers, WfdEventToken& nextToken, Handler handler,
                         WfdEventToken& token) {
    token = nextToken++;
    handlers[token] = std::move(handler);
    return CallResult::success();
}

template <typename Handler>
std::vector<Handler> wfdHandlersOf(const WfdHandlerMap<Handler>& handlers) {
    std::vector<Handler> out;
    for (const auto& [token, h] : handlers) out.push_back(h);
    return out;
}

// The objects of list still held by someone; the others leave the list.
template <typename T>
std::vector<std::shared_ptr<T>> stillHeld(std::vector<std::weak_ptr<T>>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    std::vector<std::shared_ptr<T>> out;
    for (auto& w : list) {
        if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace platform
