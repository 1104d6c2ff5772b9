#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class DeviceWaitForPreConnect;

// The expiry rules of the remembered phones. A phone whose last connection-center list entry was
// applied farawayDays ago loses its faraway mark; a phone not seen over BLE for nearbySeconds loses
// its nearby mark; a phone with neither mark left leaves the manager's map. Connected phones are
// never expired. Ages are read on the platform clock.
class RemovePreconnectStrategy {
public:
    static constexpr std::uint64_t kDayMs = 86400000;

    RemovePreconnectStrategy(int farawayDays, int nearbySeconds);
    virtual ~RemovePreconnectStrategy() = default;

    // One pass over the enabled phones that are listed or nearby; false when there was none.
    bool procPreRemoveStrategy();
    void farawayDevicesRemoveStrategy(const std::shared_ptr<DeviceWaitForPreConnect>& device, bool& removed);
    void nearbyDevicesRemoveStrategy(const std::shared_ptr<DeviceWaitForPreConnect>& device, bool& removed);

private:
    int farawayDays_;
    int nearbySeconds_;
};

// The loop that runs one expiry pass every 5000 ms on its own thread, from start() to stop().
class RemoveStrategyThread {
public:
    static constexpr int kFarawayDays = 30;
    static constexpr int kNearbySeconds = 30;
    static constexpr std::chrono::milliseconds kInterval{5000};

    // interval: the wait between two passes (tests shorten it).
    explicit RemoveStrategyThread(std::chrono::milliseconds interval = kInterval) : interval_(interval) {}
    ~RemoveStrategyThread();
    RemoveStrategyThread(const RemoveStrategyThread&) = delete;
    RemoveStrategyThread& operator=(const RemoveStrategyThread&) = delete;

    void start();
    // Wakes the loop and joins it; a pass under way finishes first.
    void stop();

private:
    void run();

    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
