#include "EventManager.h"

#include "Utils/LogMacros.h"

EventManager& EventManager::getInstance() {
    // Never freed, so that a thread still answering during process exit finds it intact.
    static auto* instance = new EventManager();
    return *instance;
}

std::shared_ptr<GeneralEvent::Shared> EventManager::findLocked(const std::string& name) {
    auto it = events_.find(name);
    if (it == events_.end() || !it->second) {
        OSKO_LOG(2, " no event name as %s in event map!\n", name.c_str());
        return nullptr;
    }
    OSKO_LOG(2, " get Event %s in event map", name.c_str());
    return it->second;
}

std::shared_ptr<GeneralEvent> EventManager::getEvent(const std::string& name) {
    std::shared_ptr<GeneralEvent::Shared> shared;
    {
        std::lock_guard lock(mutex_);
        shared = findLocked(name);
    }
    if (!shared) return nullptr;
    return std::shared_ptr<GeneralEvent>(new GeneralEvent(std::move(shared)));
}

void EventManager::addEvent(GeneralEvent& event) {
    const std::string& name = event.shared_->name;
    std::lock_guard lock(mutex_);
    auto registered = findLocked(name);
    if (!registered) {
        OSKO_LOG(2, " there is no event name as %s in event map,create one!\n", name.c_str());
        event.createEvent();
        updateLocked(name, event.shared_);
        return;
    }
    OSKO_LOG(2, " find the event in map,init the event handler!\n");
    // The new event is not registered itself; it shares the registered event's handle.
    event.shared_->slot = registered->slot;
}

void EventManager::updateLocked(const std::string& name, const std::shared_ptr<GeneralEvent::Shared>& shared) {
    OSKO_LOG(2, " find and updateEventMap in eventmap for event %s!\n", name.c_str());
    auto it = events_.find(name);
    if (it != events_.end() && it->second) {
        OSKO_LOG(2, " Event is Exist,Faile to Add such an Event!\n");
        return;
    }
    events_.emplace(name, shared);  // an existing entry without an event stays as it is
}

void EventManager::updateEventMap(const std::string& name, GeneralEvent& event) {
    std::lock_guard lock(mutex_);
    updateLocked(name, event.shared_);
}

void EventManager::removeEvent(GeneralEvent& event) {
    const std::string& name = event.shared_->name;
    std::lock_guard lock(mutex_);
    auto it = events_.find(name);
    if (it == events_.end()) {
        OSKO_LOG(2, " Failed to remove an Event which was not exist yet!\n");
        return;
    }
    if (!it->second) {
        OSKO_LOG(2, " Remove an Event which was not exist yet,though the event name key is exist!\n");
        events_.erase(it);
        return;
    }
    {
        // Closing the handle closes it for every event that shares it.
        EventHandleSlot& slot = *it->second->slot;
        std::lock_guard slotLock(slot.mutex);
        slot.handle.reset();
    }
    OSKO_LOG(2, " close Event: %s's Handle!\n", name.c_str());
    events_.erase(it);
}
