#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class IStrategyDevicePreconnect {
public:
    virtual ~IStrategyDevicePreconnect() = default;
};

// One waiting pushed pre-connect: the outcome of the pre-connect it started ("success" or
// "failed") is posted into it.
struct PreconnectResultSlot {
    explicit PreconnectResultSlot(std::string id) : deviceId(std::move(id)) {}

    // Stores the result and marks the slot done.
    void post(const std::string& text);
    // Waits up to timeout for "success" (true) or "failed" (false); nullopt when neither came
    // (another text keeps the wait going).
    std::optional<bool> wait(std::chrono::milliseconds timeout);
    bool isDone() const;

    const std::string deviceId;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    bool done_ = false;
    std::string result_;
};

// The pushed pre-connects that wait for their outcome. Every call has a slot of its own, so two
// calls for one phone never share or free each other's slot. One per process, never destroyed.
class PreconnectResultMap {
public:
    static PreconnectResultMap& getInstance();

    // Registers the slot under its phone's id (other slots of the id stay).
    void setSlot(const std::shared_ptr<PreconnectResultSlot>& slot);
    // Removes this slot.
    void takeSlot(const std::shared_ptr<PreconnectResultSlot>& slot);
    // Posts the result into every slot of the id; true.
    bool postResult(const std::string& deviceId, const std::string& result);
    std::size_t size() const;

private:
    PreconnectResultMap() = default;

    mutable std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<PreconnectResultSlot>> slots_;
};

// Has one remembered phone pre-connected now, ahead of the automatic tasks, for the pre-connect
// commands and the pushed pre-connect requests.
class StrategyDevicePreconnect final : public IStrategyDevicePreconnect {
public:
    // The bounds of the waits; the tasks are never cancelled by them.
    static constexpr std::chrono::seconds kWlanWait{10};
    static constexpr std::chrono::seconds kBtWait{20};
    static constexpr std::chrono::seconds kResultWait{60};

    // Queues a WLAN and a Bluetooth task of the phone at the front of their pools (the Bluetooth
    // channel's device-info request says the user picked it) and waits, bounded, for the phone to
    // be connected on either channel. False when the phone is not in the map or stays unconnected.
    static bool addUserPickPreconnectDeviceId(std::string deviceId);
    // The pre-connect a pushed message asks for: true at once when only the Bluetooth channel is
    // open; an open WLAN channel is dropped and pre-connected anew. The outcome of the user-picked
    // pre-connect is posted into this call's own result slot.
    static bool preconnectDeviceByDeviceId(const std::string& deviceId);
};
