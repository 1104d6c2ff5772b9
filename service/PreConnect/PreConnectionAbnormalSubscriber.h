#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "DeviceHandler/IFarawayDevice.h"

// Told that the pre-connect channel of a phone ended by itself; opening names that channel (the
// channel's openingCount() while it was open; without it, whichever channel the phone has).
class IPreConnectionSubscriber {
public:
    virtual void notify(const std::string& id, EConnectType type, std::optional<std::uint64_t> opening) = 0;
    // Nothing calls it.
    virtual void hook() = 0;

protected:
    ~IPreConnectionSubscriber() = default;
};

// Handles the reports of channels that ended by themselves, one after the other on a thread of its
// own: the phone's channel is disconnected cleanly and the PC suite gets the new remembered-device
// list. A report that comes while one is handled waits its turn (at most kMaxPendingReports wait;
// beyond that one is dropped with a log line). stop() (the service's stop) and the destructor join
// the thread; a report after stop() starts it again.
class PreConnectionAbnormalSubscriber final : public IPreConnectionSubscriber {
public:
    static constexpr std::size_t kMaxPendingReports = 64;

    PreConnectionAbnormalSubscriber() = default;
    ~PreConnectionAbnormalSubscriber();
    PreConnectionAbnormalSubscriber(const PreConnectionAbnormalSubscriber&) = delete;
    PreConnectionAbnormalSubscriber& operator=(const PreConnectionAbnormalSubscriber&) = delete;

    // Queues the report and returns at once.
    void notify(const std::string& id, EConnectType type, std::optional<std::uint64_t> opening) override;
    void hook() override {}
    // Handles one report on the calling thread; always true. A channel opened again since the one
    // reported ended stays open.
    bool preconnectionAbnormalNotify(const std::string& id, EConnectType type,
                                     std::optional<std::uint64_t> opening = std::nullopt);
    // Reports not yet handled are dropped (logged); the one under way finishes; the thread is joined.
    void stop();
    bool isBusy() const { return busy_.load(); }

private:
    void run();

    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    struct Report {
        std::string id;
        EConnectType type;
        std::optional<std::uint64_t> opening;
    };
    std::deque<Report> reports_;
    bool stopping_ = false;
    std::thread worker_;

    std::mutex handleMutex_;  // held for the whole handling of one report
    std::atomic<bool> busy_{false};
};
