#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceHandler/IFarawayDevice.h"
#include "PreConnect/PreConnectionAbnormalSubscriber.h"

// Keeps the channels whose pre-connect succeeded (phone id and channel) and passes the end of such
// a channel on to its subscriber, once per registration. One per process.
class PreConnectionAbnormalPublisher {
public:
    static PreConnectionAbnormalPublisher& getInstance();

    // Registers the channel after a successful pre-connect; a channel registered already stays once.
    void addDeviceId(const std::string& id, EConnectType type = EConnectType::Bluetooth);
    // Forgets the channel without a report (a disconnect that was asked for).
    void removeDeviceId(const std::string& id, EConnectType type);
    // A registered channel ended by itself: the subscriber gets the report and the registration is
    // gone. An unregistered one only leaves the log line. opening names the channel that ended
    // (its openingCount()), so that the report never ends one opened after it.
    void notifySubscribers(const std::string& id, EConnectType type = EConnectType::Bluetooth,
                           std::optional<std::uint64_t> opening = std::nullopt);
    bool isRegistered(const std::string& id, EConnectType type) const;
    PreConnectionAbnormalSubscriber& subscriber() { return subscriber_; }
    // The service's stop: the subscriber's thread ends.
    void stop() { subscriber_.stop(); }

private:
    PreConnectionAbnormalPublisher() = default;

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, EConnectType>> ids_;
    PreConnectionAbnormalSubscriber subscriber_;
};
