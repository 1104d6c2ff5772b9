#pragma once

#include <memory>
#include <mutex>

namespace spdlog {
class logger;
}

// The two loggers of the service: the main log and the BLE log. Writers read a slot while a
// re-initialisation may replace it, so both go through the holder's lock.
class LoggerHolder {
public:
    enum class Slot { Main, Ble };

    static LoggerHolder& instance();

    std::shared_ptr<spdlog::logger> get(Slot slot) const;
    void set(Slot slot, std::shared_ptr<spdlog::logger> logger);

private:
    LoggerHolder() = default;
    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::logger> main_;
    std::shared_ptr<spdlog::logger> ble_;
};
