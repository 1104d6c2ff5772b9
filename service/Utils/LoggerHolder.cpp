#include "LoggerHolder.h"

#include <spdlog/logger.h>

LoggerHolder& LoggerHolder::instance() {
    // Never freed: threads may still log while the process's static objects are destroyed.
    static LoggerHolder* holder = new LoggerHolder();
    return *holder;
}

std::shared_ptr<spdlog::logger> LoggerHolder::get(Slot slot) const {
    std::lock_guard lock(mutex_);
    return slot == Slot::Main ? main_ : ble_;
}

void LoggerHolder::set(Slot slot, std::shared_ptr<spdlog::logger> logger) {
    std::lock_guard lock(mutex_);
    (slot == Slot::Main ? main_ : ble_) = std::move(logger);
}
