#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

// The usage event that describes the connection center's device list, posted to the PC suite's
// "/buryPoint": with the first list reply after the service started, then with the first one that
// comes more than a day after the last accepted send. A refused send leaves the gate open, so the
// next reply tries again. Time is the platform's monotonic clock.
class DeviceListBuryPoint {
public:
    // A day and one millisecond.
    static constexpr std::int64_t kGapMs = 86400001;

    // reply: the parsed "/device/list" reply; durationMs: how long its request took. True when the
    // event was sent and accepted.
    bool sendDeviceListBuryPoint(const nlohmann::json& reply, int durationMs);
    // Restarts the day count now.
    void StartTimeCounter();

    // [{"type":1,"eventId":"R688|10269","params":{"duration":...,"num":...,"type":"phone#pad#",
    // "device_model":"A#B#"}}]
    static nlohmann::json buildEvent(const nlohmann::json& reply, int durationMs);

private:
    std::mutex mutex_;
    bool sendAllowed_ = true;
    std::optional<std::int64_t> lastSendMs_;
};
