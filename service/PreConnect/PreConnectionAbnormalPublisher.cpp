/*
 * Lets a channel's breakdown be reported once per registration. addDeviceId registers a phone and
 * channel type, and notifySubscribers passes on a report for a registered pair and removes it.
 * Further reports for that pair are dropped until it is added again.
 */
#include "PreConnect/PreConnectionAbnormalPublisher.h"

#include <algorithm>

#include "Utils/LogMacros.h"

PreConnectionAbnormalPublisher& PreConnectionAbnormalPublisher::getInstance() {
    static PreConnectionAbnormalPublisher instance;
    return instance;
}

void PreConnectionAbnormalPublisher::addDeviceId(const std::string& id, EConnectType type) {
    std::lock_guard lock(mutex_);
    // The pair is the key, so one phone can be registered once for each channel type.
    const auto entry = std::make_pair(id, type);
    if (std::find(ids_.begin(), ids_.end(), entry) == ids_.end()) ids_.push_back(entry);
}

void PreConnectionAbnormalPublisher::removeDeviceId(const std::string& id, EConnectType type) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(ids_.begin(), ids_.end(), std::make_pair(id, type));
    if (it != ids_.end()) ids_.erase(it);
}

void PreConnectionAbnormalPublisher::notifySubscribers(const std::string& id, EConnectType type,
                                                       std::optional<std::uint64_t> opening) {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so reports that are then dropped appear in the log too.
    OSKO_LOG(2, "Connection appear abnormal id is: %s", id.c_str());
    const auto it = std::find(ids_.begin(), ids_.end(), std::make_pair(id, type));
    if (it == ids_.end()) return;
    // The subscriber only queues the report, so the lock is never held while it is handled.
    subscriber_.notify(id, type, opening);
    // The lock has been held since the lookup, so the iterator is still valid here.
    ids_.erase(it);
}

bool PreConnectionAbnormalPublisher::isRegistered(const std::string& id, EConnectType type) const {
    std::lock_guard lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), std::make_pair(id, type)) != ids_.end();
}
